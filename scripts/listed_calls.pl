#!/usr/bin/env perl
# The core of the tree's listed-call checks (scripts/check_path_calls.sh, scripts/check_env_reads.sh),
# run from the top of the tree: every line of the code a root install runs (Core/, Shared/,
# Installer/Source/) that matches one of the kind's patterns must be listed in the kind's list, as
# "<file>: <the line as it stands>" followed by "  reason: <why>" (lines that begin with "#" and empty
# lines left out); an unlisted line, or a listed one no longer in the code, fails the check (exit 1).
#   perl scripts/listed_calls.pl path|env
use strict;
use warnings;
use File::Find;

my $kind = shift @ARGV // "";
my (@patterns, $listName, $what, %skip);
if ($kind eq "path") {
  # Opens and creations by path, changes by path, the file layer's calls of a full path, and the
  # project's own helpers that open what a path names (each helper's own open is listed too).
  $listName = "scripts/path_calls_allowed.txt";
  $what = "a call by path";
  %skip = ("Core/Source/Platform/Unfollowed.cpp" => 1);
  my $calls = join("|", qw(open fopen freopen opendir unlink remove rename mkdir rmdir chmod chown lchown truncate
                            symlink link mkfifo mknod creat utime utimes));
  my $helpers = join("|", qw(LoadXMLFromFile LoadFileIntoBuffer ReadSmallFile ReadBundleInfoVersion ReadBundleVersion
                              ReadFileVersion ReadProductVersion LoadInstallLogTemplates WriteInstallLog
                              WriteManifestFile WritePng));
  @patterns = (
    qr/(?:^|[^A-Za-z0-9_.>:])(?:(?:std)?::)?(?:$calls)\s*\(\s*(?!\w+\.begin\(\))[^)\s]/,
    qr/\b(?:openat|mkdirat|unlinkat|renameat2?|fchmodat|fchownat|symlinkat|linkat|OpenUnfollowed|OpenOrMakeFolder)\s*\(\s*AT_FDCWD/,
    qr/\bstd::(?:i|o)?fstream\s*[({A-Za-z]/,
    qr/\b(?:std::filesystem|fs)::(?:remove|remove_all|rename|create_directory|create_directories|copy|copy_file|permissions|resize_file|create_symlink|directory_iterator|recursive_directory_iterator)\s*\(/,
    qr/(?:^|[^A-Za-z0-9_])(?:Kestrune::)?File::(?:Open|Delete|Move|CreateDirectory|CreateDirectoryEx|RemoveDirectory|EnumerateDirectory|Preallocate|PreallocateFast|PreallocateSlow|SetWorkingDirectory)\s*\(/,
    # A helper's call, not its declaration or definition (whose first parameter has a type).
    qr/(?:^|[^A-Za-z0-9_:])(?:$helpers)\s*\((?!\s*(?:const\s|std::|char\s*\*|int\s|uint))/,
    # The installer's file and line writers opening what a path names.
    qr/\b\w*(?:[fF]ile|[wW]riter)\s*\.\s*(?:Open|Create|OpenRF)\s*\(/,
  );
} elsif ($kind eq "env") {
  # Reads of the environment: a root run keeps only a short list of it (Platform/RootEnvironment.h).
  $listName = "scripts/env_reads_allowed.txt";
  $what = "a read of the environment";
  @patterns = (qr/\b(?:secure_)?getenv\s*\(/, qr/(?:^|[^A-Za-z0-9_])environ\b/);
} else {
  die "usage: listed_calls.pl path|env\n";
}

my %allowed;
my %used;
open(my $list, "<", $listName) or die "no $listName\n";
my ($key, $line) = (undef, 0);
my $bad = 0;
(my $short = $listName) =~ s{^scripts/}{};
while (my $text = <$list>) {
  ++$line;
  chomp $text;
  next if $text =~ /^#/ || $text =~ /^\s*$/;
  if ($text =~ /^  reason: (\S.*)$/) {
    if (!defined $key) { print "$short:$line: a reason without its call\n"; $bad = 1; next; }
    $allowed{$key} = $1;
    $key = undef;
  } elsif ($text =~ /^(\S[^:]*): (.*)$/) {
    if (defined $key) { print "$short:$line: the call before has no reason\n"; $bad = 1; }
    my ($file, $code) = ($1, $2);
    $code =~ s/\s+/ /g;
    $key = "$file: $code";
  } else {
    print "$short:$line: not a call or a reason: $text\n";
    $bad = 1;
  }
}
if (defined $key) { print "$short: the last call has no reason\n"; $bad = 1; }
close($list);

my @roots = grep { -d $_ } ("Core", "Shared", "Installer/Source");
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
    print "$file:$number: $what that is not in $listName: $whole\n";
    $bad = 1;
  }
  close($in);
}
for my $entry (sort keys %allowed) {
  next if $used{$entry};
  print "$listName lists a call that is no longer in the code: $entry\n";
  $bad = 1;
}
exit $bad;
