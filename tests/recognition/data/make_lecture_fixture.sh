#!/bin/sh
# Regenerates lecture.wav: three espeak-ng sentences, each followed by 2 s of silence, after 0.5 s of silence.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
espeak-ng -w "$tmp/1.wav" "The lecture starts at nine"
espeak-ng -w "$tmp/2.wav" "Entropy always grows in a closed system"
espeak-ng -w "$tmp/3.wav" "Please write down the main idea"
sox -n -r 22050 -c 1 -b 16 "$tmp/lead.wav" trim 0 0.5
sox -n -r 22050 -c 1 -b 16 "$tmp/gap.wav" trim 0 2.0
sox "$tmp/lead.wav" "$tmp/1.wav" "$tmp/gap.wav" "$tmp/2.wav" "$tmp/gap.wav" "$tmp/3.wav" "$tmp/gap.wav" lecture.wav
rm -r "$tmp"
