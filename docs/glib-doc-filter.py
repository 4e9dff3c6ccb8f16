#!/usr/bin/env python3
"""Doxygen input filter for headers documented in GLib's doc-comment style.

    glib-doc-filter.py FILE

Writes FILE to stdout with every GLib-style doc block rewritten in Doxygen's
syntax, line for line, so that Doxygen's warnings keep pointing at the right
line of the real header:

    SECTION:name, @title:,          ->  @file, @brief
    @short_description:
    SYMBOL:                         ->  (dropped: the block documents the
                                        declaration that follows it)
    @param: text                    ->  @param param text
    @member: text (struct, enum)    ->  moved next to the member, as ///<
    Returns: text                   ->  @return text
    (annotation) ... :              ->  <em>(annotation) ...</em>
    %CONSTANT, #Type, #Type.member  ->  @c CONSTANT, Type, a link to Type.member
    @param inside a sentence        ->  @p param

Anything else passes through unchanged.
"""

import re
import sys

BLOCK_START = re.compile(r'^\s*/\*\*\s*$')
BLOCK_END = re.compile(r'^\s*\*/\s*$')
SYMBOL = re.compile(r'^([A-Za-z_][A-Za-z0-9_]*):\s*(\(.*\))?\s*$')
SECTION = re.compile(r'^SECTION:\s*(\S+)\s*$')
TAG = re.compile(r'^@([A-Za-z_][A-Za-z0-9_]*):\s*(.*)$')
RETURNS = re.compile(r'^Returns:\s*(.*)$')
ANNOTATIONS = re.compile(r'^((?:\([^()]*\)\s*)+):\s*(.*)$')
MEMBER_LINE = re.compile(r'^(\s*[^/#{}]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*)(;|,|=[^,]*,?)?\s*$')


def inline(text):
    """Rewrites GLib's inline references in one line of prose."""
    text = re.sub(r'(?<![\w@])@([A-Za-z_][A-Za-z0-9_]*)', r'@p \1', text)
    text = re.sub(r'#([A-Za-z_][A-Za-z0-9_]*)\.([A-Za-z_][A-Za-z0-9_]*)',
                  r'@ref _\1::\2 "\1.\2"', text)  # GLib: typedef X names struct _X
    text = re.sub(r'#([A-Za-z_][A-Za-z0-9_]*)', r'\1', text)
    text = re.sub(r'%([A-Za-z_][A-Za-z0-9_]*)', r'@c \1', text)
    return text


def annotate(text):
    """Renders a leading "(annotation) ...:" as emphasis."""
    match = ANNOTATIONS.match(text)
    if match is None:
        return inline(text)
    return '<em>%s</em> %s' % (match.group(1).strip(), inline(match.group(2)))


def content(line):
    """The text of a doc-block line, without its leading " * "."""
    stripped = line.strip()
    if stripped.startswith('*'):
        stripped = stripped[1:]
        if stripped.startswith(' '):
            stripped = stripped[1:]
    return stripped


def next_code(lines, start):
    for i in range(start, len(lines)):
        if lines[i].strip():
            return i, lines[i]
    return len(lines), ''


def convert_block(block, kind):
    """Rewrites one doc block (the lines between /** and */).

    Returns the new lines and, for a struct or an enum, the member docs
    (name -> text) to be placed next to the members."""
    out = []
    members = {}
    current = None  # (name, index in out) of the @tag or Returns being continued
    in_tags = True

    for index, line in enumerate(block):
        text = content(line)
        if index == 0:
            section = SECTION.match(text)
            if section:
                out.append(' * @file %s.h' % section.group(1))
                continue
            if SYMBOL.match(text):
                out.append(' *')
                continue
        if not text:
            current = None
            in_tags = False
            out.append(' *')
            continue

        tag = TAG.match(text) if in_tags else None
        returns = RETURNS.match(text)
        if tag:
            name, rest = tag.groups()
            if kind == 'section':
                out.append(' * @brief %s' % inline(rest) if name == 'short_description' else ' *')
                current = None
            elif kind in ('struct', 'enum'):
                members[name] = annotate(rest)
                current = (name, None)
                out.append(' *')
            else:
                out.append(' * @param %s %s' % (name, annotate(rest)))
                current = (name, len(out) - 1)
        elif returns:
            out.append(' * @return %s' % annotate(returns.group(1)))
            current = ('@return', len(out) - 1)
        elif current is not None and line.startswith(' *   '):
            # A continuation line of a tag.
            name, at = current
            if at is None:
                members[name] += ' ' + inline(text.strip())
                out.append(' *')
            else:
                out.append(' *   %s' % inline(text.strip()))
        else:
            current = None
            out.append(' * %s' % inline(text))
    return out, members


def attach_members(lines, start, members):
    """Appends the member docs to the member lines of the struct or enum
    body that begins at lines[start]."""
    for i in range(start + 1, len(lines)):
        if lines[i].lstrip().startswith('}'):
            return
        match = MEMBER_LINE.match(lines[i])
        if match and match.group(2) in members:
            lines[i] = '%s /**< %s */' % (lines[i].rstrip(), members.pop(match.group(2)))


def main():
    with open(sys.argv[1], encoding='utf-8') as source:
        lines = source.read().split('\n')

    i = 0
    while i < len(lines):
        if not BLOCK_START.match(lines[i]):
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not BLOCK_END.match(lines[end]):
            end += 1
        block = lines[i + 1:end]
        first = content(block[0]) if block else ''
        code_at, code = next_code(lines, end + 1)
        if SECTION.match(first):
            kind = 'section'
        elif re.match(r'^\s*(typedef\s+)?struct\s+\w*\s*\{', code):
            kind = 'struct'
        elif re.match(r'^\s*typedef\s+enum\s*\w*\s*\{', code):
            kind = 'enum'
        else:
            kind = 'other'
        new_block, members = convert_block(block, kind)
        lines[i + 1:end] = new_block
        if members:
            attach_members(lines, code_at, members)
        i = end + 1

    sys.stdout.write('\n'.join(lines))


if __name__ == '__main__':
    main()
