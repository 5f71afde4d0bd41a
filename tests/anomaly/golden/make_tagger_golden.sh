#!/bin/sh
# Rewrites tagger_sentences.golden: every line of tagger_sentences.txt tagged
# by the Perl tagger of Debian's liblingua-en-tagger-perl over the same
# statistics files, its tags mapped to Penn Treebank names the way our tagger
# names them. Each sentence gives two lines: the sentence, then its tokens as
# text/TAG separated by blanks.
#   usage: tests/anomaly/golden/make_tagger_golden.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
perl -MLingua::EN::Tagger -e '
  my $p = Lingua::EN::Tagger->new;
  my %penn = (det => "DT", prps => "PRP\$", wps => "WP\$", pp => ".", ppc => ",",
              pps => ":", ppl => "``", ppr => "'"''"'", ppd => "\$", lrb => "-LRB-",
              rrb => "-RRB-");
  while (my $line = <STDIN>) {
    chomp $line;
    my @out;
    for my $t (split / /, $p->add_tags($line)) {
      $t =~ m{^<([a-z]+)>(.*)</\1>$} or die "unexpected output: $t\n";
      push @out, $2 . "/" . ($penn{$1} // uc $1);
    }
    print "$line\n", join(" ", @out), "\n";
  }' < "$here/tagger_sentences.txt" > "$here/tagger_sentences.golden"
