#!/usr/bin/env bash
# Reads every quoted include of the tree and names each one that runs up its layers. Layers, from the
# bottom: the core (the platform stand-ins, the runtime library, the status record, the archive library,
# streaming, the toolkit layer), then Shared/Shared/, then the installer's floors (Foundation, Engine,
# Operations, Repack, PatchCompiler, FrontEnd), then the program and its tools (Main, Installer/Tools,
# Fuzz, bench). A test sits on the layer of the folder it tests; a test helper (Tests/Support/, the
# Support/ folders of the suites) includes by the layer of its folder, and any test may include it.
# An include is resolved as the compiler does: the including file's folder first, then the build's
# include folders. Exit 1 when an include runs up or a file lies in no layer.
#   scripts/check_includes.sh [top of the tree]   (default: the tree the script lies in, else the current folder)
set -euo pipefail
source "$(dirname "$0")/tree_top.sh"
exec perl -e '
use strict;
use warnings;
use File::Find;
use File::Spec;

# Layer of a file by the longest folder prefix: rank and name. undef rank: serves every layer.
my @layers = (
  ["Core/Source/Platform/",          10, "platform stand-ins"],
  ["Core/Source/System/",            20, "runtime library"],
  ["Core/Include/Kestrune/Sys/",     20, "runtime library"],
  ["Core/Source/Status/",            30, "status record"],
  ["Core/Source/Packages/Vekka/",    40, "archive library"],
  ["Core/Source/Packages/Util/",     40, "archive library"],
  ["Core/Source/Packages/Lzma/",     40, "archive library"],
  ["Core/Include/Kestrune/Vekka/",   40, "archive library"],
  ["Core/Include/Kestrune/Util/",    40, "archive library"],
  ["Core/Source/Packages/Streaming/", 50, "streaming"],
  ["Core/Include/Kestrune/Streaming/", 50, "streaming"],
  ["Core/Source/Platform/UI/",       60, "toolkit layer"],
  ["Shared/Shared/",                100, "Shared layer"],
  ["Installer/Source/Foundation/",  200, "installer foundation"],
  ["Installer/Source/Engine/",      210, "installer engine"],
  ["Installer/Source/Operations/",  220, "installer operations"],
  ["Installer/Source/Repack/",      230, "installer repack pipeline"],
  ["Installer/Source/PatchCompiler/", 240, "installer patch compiler"],
  ["Installer/Source/FrontEnd/",    250, "installer front end"],
  ["Installer/Source/Main/",        300, "program"],
  ["Installer/Tools/",              300, "program"],
  ["Fuzz/",                         300, "program"],
  ["bench/",                        300, "program"],
  ["Tests/Support/",              undef, "tests support"],
);
# Tests: the layer of the folder they mirror.
my %tests = ("Tests/Core/Platform/" => "Core/Source/Platform/", "Tests/Core/System/" => "Core/Source/System/",
  "Tests/Core/Status/" => "Core/Source/Status/", "Tests/Core/Packages/" => "Core/Source/Packages/",
  "Tests/Core/Platform/UI/" => "Core/Source/Platform/UI/", "Tests/Shared/" => "Shared/Shared/",
  "Tests/Installer/" => "Installer/Source/");

sub layer {
  my ($path) = @_;
  for my $from (sort { length($b) <=> length($a) } keys %tests) {
    if (index($path, $from) == 0) { $path = $tests{$from} . substr($path, length($from)); last; }
  }
  my $best;
  for my $l (@layers) {
    $best = $l if index($path, $l->[0]) == 0 && (!$best || length($l->[0]) > length($best->[0]));
  }
  return $best;
}

sub roots {
  my ($file) = @_;
  my @r = qw(Core/Include Core/Source Core/Source/Packages Core/Source/Packages/Lzma Installer/Source Shared);
  push @r, "Tests" if $file =~ m{^(Tests|Fuzz|bench|Installer/Tools)/};
  push @r, "Tests/Core/Packages/Vekka" if $file =~ m{^Fuzz/tools/};
  return @r;
}

sub normal {
  my @out;
  for my $part (split m{/}, $_[0]) {
    next if $part eq "" || $part eq ".";
    if ($part eq ".." && @out && $out[-1] ne "..") { pop @out; } else { push @out, $part; }
  }
  return join "/", @out;
}

my @files;
for my $top (qw(Core Shared Installer Tests Fuzz bench)) {
  next unless -d $top;
  find({ no_chdir => 1, wanted => sub {
    push @files, $File::Find::name if -f $_ && /\.(h|hpp|c|cc|cpp|inc)$/;
  } }, $top);
}
my ($read, $up, $unplaced, $unresolved) = (0, 0, 0, 0);
my %unplaced;
for my $file (sort @files) {
  my $from = layer($file);
  if (!$from) { $unplaced{$file} = 1; next; }
  open(my $in, "<", $file) or die "$file: $!\n";
  my $number = 0;
  while (my $line = <$in>) {
    $number++;
    next unless $line =~ /^\s*#\s*include\s*"([^"]+)"/;
    my $name = $1;
    $read++;
    (my $dir = $file) =~ s{/[^/]*$}{};
    my $target;
    for my $base ($dir, roots($file)) {
      my $candidate = normal("$base/$name");
      if (-f $candidate) { $target = $candidate; last; }
    }
    next if $name =~ m{^/};
    if (!$target) {
      print "note: $file:$number: \"$name\" is not in the tree\n";
      $unresolved++;
      next;
    }
    # Test helpers (Tests/Support/ and the Support/ folders of the suites) serve the tests of every layer.
    next if $file =~ m{^Tests/} && $target =~ m{^Tests/(.*/)?Support/};
    my $to = layer($target);
    if (!$to) { $unplaced{$target} = 1; next; }
    next if !defined $from->[1] || !defined $to->[1];
    if ($to->[1] > $from->[1]) {
      print "$file:$number: \"$name\" lies in the $to->[2], above the $from->[2]\n";
      $up++;
    }
  }
  close $in;
}
for my $file (sort keys %unplaced) { print "$file: in no layer (add its folder to scripts/check_includes.sh)\n"; }
$unplaced = keys %unplaced;
printf "%d files, %d includes read: %d run up, %d files in no layer, %d not in the tree\n",
  scalar(@files), $read, $up, $unplaced, $unresolved;
exit($up || $unplaced ? 1 : 0);
'
