#!/usr/bin/env python3
"""Reads a velkari-peer's standard error with VELKARI_STALL_PROBE=stacks and prints where its main thread was while
it stayed away from its event loop: each sample's stack as function names (outermost last), then a tally of the
functions found in the samples (inclusive: a function counts once per sample it appears in).

    python3 tools/velkari-peer/stall-stacks.py peer.log [--min-ms 40] [--top 40] [--quiet]
"""
import argparse
import collections
import re
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument('log')
parser.add_argument('--min-ms', type=int, default=0, help='only samples taken at least this far into a stall')
parser.add_argument('--top', type=int, default=40)
parser.add_argument('--quiet', action='store_true', help='the tally only')
args = parser.parse_args()

samples = []
for line in open(args.log, errors='replace'):
    match = re.match(r'.*\[StallStack\] (-?\d+)((?: \S+\+0x[0-9a-f]+)*)', line)
    if not match or int(match.group(1)) < args.min_ms:
        continue
    frames = [tuple(f.rsplit('+0x', 1)) for f in match.group(2).split()]
    samples.append((int(match.group(1)), frames))

by_module = collections.defaultdict(set)
for _, frames in samples:
    for module, offset in frames:
        by_module[module].add(offset)

names = {}
for module, offsets in by_module.items():
    offsets = sorted(offsets)
    try:
        out = subprocess.run(['addr2line', '-f', '-C', '-i', '-a', '-e', module] + ['0x' + o for o in offsets],
                             capture_output=True, text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        out = []
    current, functions = None, []
    for i, text in enumerate(out):
        if re.fullmatch(r'0x[0-9a-f]+', text):
            if current is not None:
                names[(module, current)] = functions
            current, functions = format(int(text, 16), 'x'), []
        elif not text.startswith('/') and not text.startswith('??:') and ':' not in text.split('(')[0][-3:]:
            functions.append(text)
    if current is not None:
        names[(module, current)] = functions

def short(name):
    name = re.sub(r'\(.*\)( const)?$', '', name)
    name = re.sub(r'<[^<>]*(<[^<>]*>[^<>]*)*>', '<>', name)
    return name

tally = collections.Counter()
leaf = collections.Counter()
for at, frames in samples:
    stack = []
    for module, offset in frames:
        found = [short(f) for f in names.get((module, offset), []) if f != '??']
        stack.extend(found or [module.rsplit('/', 1)[-1] + '+0x' + offset])
    compact = [f for i, f in enumerate(stack) if i == 0 or f != stack[i - 1]]
    for f in set(compact):
        tally[f] += 1
    if compact:
        leaf[compact[0]] += 1
    if not args.quiet:
        print(f'{at:5d} ms  ' + ' < '.join(compact[:28]))

print(f'\n{len(samples)} samples; functions by the samples they appear in:')
for f, n in tally.most_common(args.top):
    print(f'{n:6d}  {f}')
print('\ninnermost:')
for f, n in leaf.most_common(15):
    print(f'{n:6d}  {f}')
