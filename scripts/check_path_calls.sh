#!/usr/bin/env bash
# Lists every call that reaches the file system by a path in the code a root install runs (Core/,
# Shared/, Installer/Source/), outside the descriptor walk itself (Core/Source/Platform/Unfollowed.cpp):
# opens and creations by path (open, fopen, opendir, the fstreams, an *at call or OpenUnfollowed from
# AT_FDCWD), changes by path (unlink, remove, rename, mkdir, rmdir, chmod, chown, truncate, link,
# symlink, mkfifo, the std::filesystem changes and walks) and the file layer's calls of a full path
# (File::Open, Delete, Move, CreateDirectory, RemoveDirectory, EnumerateDirectory, Preallocate,
# SetWorkingDirectory). Each must be listed in scripts/path_calls_allowed.txt beside this script, with a
# one-line reason why no other user can redirect it; everything else goes through folder descriptors.
# A call that is not listed, or a listed one that is no longer in the code, fails the check (exit 1).
#   scripts/check_path_calls.sh [top of the tree]   (default: the tree the script lies in)
set -euo pipefail
source "$(dirname "$0")/tree_top.sh"
exec perl -e '
use strict;
use warnings;
use File::Find;

my @roots = grep { -d $_ } ("Core", "Shared", "Installer/Source");
my %skip = ("Core/Source/Platform/Unfollowed.cpp" => 1);
my $calls = join("|", qw(open fopen freopen opendir unlink remove rename mkdir rmdir chmod chown lchown truncate
                          symlink link mkfifo mknod creat utime utimes));
my @patterns = (
  qr/(?:^|[^A-Za-z0-9_.>:])(?:(?:std)?::)?(?:$calls)\s*\(\s*(?!\w+\.begin\(\))[^)\s]/,
  qr/\b(?:openat|mkdirat|unlinkat|renameat2?|fchmodat|fchownat|symlinkat|linkat|OpenUnfollowed|OpenOrMakeFolder)\s*\(\s*AT_FDCWD/,
  qr/\bstd::(?:i|o)?fstream\s*[({A-Za-z]/,
  qr/\b(?:std::filesystem|fs)::(?:remove|remove_all|rename|create_directory|create_directories|copy|copy_file|permissions|resize_file|create_symlink|directory_iterator|recursive_directory_iterator)\s*\(/,
  qr/(?:^|[^A-Za-z0-9_])(?:Kestrune::)?File::(?:Open|Delete|Move|CreateDirectory|CreateDirectoryEx|RemoveDirectory|EnumerateDirectory|Preallocate|PreallocateFast|PreallocateSlow|SetWorkingDirectory)\s*\(/,
);

# The allow-list: a line "<file>: <code>" (the code as it stands, spaces collapsed), then its reason on
# a line of its own that starts with "  reason: ". Lines starting with "#" and empty lines are left out.
my %allowed;
my %used;
open(my $list, "<", "scripts/path_calls_allowed.txt") or die "no scripts/path_calls_allowed.txt\n";
my ($key, $line) = (undef, 0);
my $bad = 0;
while (my $text = <$list>) {
  ++$line;
  chomp $text;
  next if $text =~ /^#/ || $text =~ /^\s*$/;
  if ($text =~ /^  reason: (\S.*)$/) {
    if (!defined $key) { print "path_calls_allowed.txt:$line: a reason without its call\n"; $bad = 1; next; }
    $allowed{$key} = $1;
    $key = undef;
  } elsif ($text =~ /^(\S[^:]*): (.*)$/) {
    if (defined $key) { print "path_calls_allowed.txt:$line: the call before has no reason\n"; $bad = 1; }
    my ($file, $code) = ($1, $2);
    $code =~ s/\s+/ /g;
    $key = "$file: $code";
  } else {
    print "path_calls_allowed.txt:$line: not a call or a reason: $text\n";
    $bad = 1;
  }
}
if (defined $key) { print "path_calls_allowed.txt: the last call has no reason\n"; $bad = 1; }
close($list);

my @files;
find({ no_chdir => 1, wanted => sub { push @files, $File::Find::name if /\.(?:cpp|h|c)$/ && -f $_; } }, @roots);
for my $file (sort @files) {
  next if $skip{$file};
  open(my $in, "<", $file) or die "$file: $!\n";
  my $number = 0;
  my $inComment = 0;
  while (my $text = <$in>) {
    ++$number;
    chomp $text;
    my $code = $text;
    if ($inComment) {
      next unless $code =~ s/^.*?\*\///;
      $inComment = 0;
    }
    $code =~ s/\/\*.*?\*\///g;
    if ($code =~ s/\/\*.*$//) { $inComment = 1; }
    $code =~ s/"(?:[^"\\]|\\.)*"/""/g;   # texts are not calls
    $code =~ s/\/\/.*$//;
    next unless grep { $code =~ $_ } @patterns;
    (my $whole = $text) =~ s/^\s+|\s+$//g;
    $whole =~ s/\s+/ /g;
    my $entry = "$file: $whole";
    if (exists $allowed{$entry}) { $used{$entry} = 1; next; }
    print "$file:$number: a call by path that is not in scripts/path_calls_allowed.txt: $whole\n";
    $bad = 1;
  }
  close($in);
}
for my $entry (sort keys %allowed) {
  next if $used{$entry};
  print "scripts/path_calls_allowed.txt lists a call that is no longer in the code: $entry\n";
  $bad = 1;
}
exit $bad;
'
