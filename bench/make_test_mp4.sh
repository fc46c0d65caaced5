#!/usr/bin/env bash
# bench/make_test_mp4.sh <out.mp4>: a 40 s 720p H.264 + AAC file of about
# 50 MB, written by ffmpeg with its index at the end (no faststart).
set -euo pipefail
out=$1
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 -t 40 \
  -c:v libx264 -preset ultrafast -b:v 10M -maxrate 10M -bufsize 20M -c:a aac "$out"
