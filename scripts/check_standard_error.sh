#!/usr/bin/env bash
# Names every place in the code the programs run (Core/, Shared/, Installer/Source/) that writes to the
# standard error itself (stderr, std::cerr, file descriptor 2) instead of through
# Kestrune::Platform::WriteStandardError or PrintStandardError (Core/Source/Platform/StandardError.cpp,
# which alone writes there): a line written past it runs into the progress line the headless front end
# keeps on a terminal. The few places that must write past it are listed below with their reason.
# Comments are left out. Exit 1 when another place is found.
#   scripts/check_standard_error.sh [top of the tree]   (default: the tree the script lies in)
set -euo pipefail
source "$(dirname "$0")/tree_top.sh"
exec perl -e '
use strict;
use warnings;
use File::Find;

my @roots = grep { -d $_ } ("Core", "Shared", "Installer/Source");
my %skip = ("Core/Source/Platform/StandardError.cpp" => 1);
# File, the code as it stands, and why it writes past the writer.
my @allowed = (
  ["Core/Source/Platform/Signals.cpp", "ssize_t n = write(2, text, length);",
   "the crash report of a signal handler: async-signal-safe, it may take no lock"],
  ["Core/Source/System/Memory.cpp", "ssize_t ignored = write(2, message, len);",
   "a fatal stop, from a signal handler or with the heap exhausted: it may take no lock"],
  ["Core/Source/System/Memory.cpp", "ignored = write(2, \"\\n\", 1);", "the same fatal stop\x27s line feed"],
  ["Installer/Source/FrontEnd/HeadlessFrontEnd.cpp", "fputs(text, stderr);",
   "the headless front end\x27s own writer, which WriteStandardError calls"],
  ["Installer/Source/FrontEnd/HeadlessFrontEnd.cpp", "fflush(stderr);", "the same writer\x27s flush"],
);
my @files;
find({ no_chdir => 1, wanted => sub { push @files, $File::Find::name if /\.(?:cpp|h|c)$/ && -f $_; } }, @roots);
my $bad = 0;
for my $file (sort @files) {
  next if $skip{$file};
  open(my $in, "<", $file) or die "$file: $!\n";
  my $text = do { local $/; <$in> };
  close($in);
  # Comments out, line breaks kept so that line numbers hold.
  $text =~ s{/\*(.*?)\*/}{ my $c = $1; $c =~ tr/\n//cd; $c }gse;
  $text =~ s{//[^\n]*}{}g;
  my $line = 0;
  for my $code (split(/\n/, $text, -1)) {
    ++$line;
    if ($code =~ /\bstderr\b|\bstd::cerr\b|\b(?:write|dprintf)\s*\(\s*(?:2|STDERR_FILENO)\s*,/) {
      (my $trimmed = $code) =~ s/^\s+|\s+$//g;
      next if grep { $_->[0] eq $file && $_->[1] eq $trimmed } @allowed;
      print "$file:$line: writes to the standard error past WriteStandardError: $code\n";
      $bad = 1;
    }
  }
}
exit $bad;
'
