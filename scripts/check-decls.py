#!/usr/bin/env python3
"""Finds declarations of other files' functions and variables in .cc files.

A function or variable is declared once, in its owner's header, and every
user includes that header. This reports, as file:line, every declaration in
a .cc file that is not a definition:

  - any `extern` declaration (at file scope or inside a function), and
  - any prototype of a non-static function at namespace scope (also inside
    extern "C" blocks and named namespaces).

Static forward declarations are fine, and so are symbols the same file
defines in its own top-level assembly (a label `name:` in the file).

Usage: scripts/check-decls.py [path...]   (default: the whole tree)
Exits 1 when it finds any, 0 otherwise.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP_DIRS = {'build', '.git'}

IDENT = r'[A-Za-z_][A-Za-z0-9_]*'
# Words that start a statement that is not a declaration of something
# external, or whose declarations are fine.
SKIP_LEADS = {'static', 'typedef', 'using', 'friend', 'template', 'static_assert', 'return',
              'asm', '__asm__', 'namespace', 'struct', 'class', 'union', 'enum', 'constexpr',
              'inline', 'goto', 'delete', 'throw', 'if', 'else', 'for', 'while', 'do', 'switch',
              'case', 'break', 'continue', 'default', 'concept', 'consteval'}


def strip(text):
    """Blanks comments and the insides of string and character literals,
    keeping every newline so that line numbers stay right."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - i - 1) + (c if j < n else ''))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def asm_labels(raw):
    return set(re.findall(r'(?:^|[\s"])(' + IDENT + r'):', raw, re.M))


def is_prototype(stmt):
    """stmt (no trailing ;) at namespace scope: a function declaration?"""
    s = re.sub(r'__attribute__\s*\(\(.*?\)\)', ' ', stmt, flags=re.S)
    s = re.sub(r'\[\[.*?\]\]', ' ', s, flags=re.S)
    s = s.strip()
    if not s or '=' in s.replace('==', '') and '(' not in s.split('=')[0]:
        return False
    m = re.match(r'(' + IDENT + r')', s)
    if not m or m.group(1) in SKIP_LEADS or m.group(1) == 'extern':
        return False
    lead = m.group(1)
    if re.fullmatch(r'[A-Z0-9_]+', lead) and re.match(IDENT + r'\s*\(', s):
        return False  # a macro invocation
    m = re.search(r'(' + IDENT + r')\s*\((.*)\)[\s\w]*$', s, re.S)
    if not m or m.start() == 0:
        return False
    before = s[:m.start()].strip()
    if not before or before.endswith(('.', '->', ',', '=', '(')):
        return False
    params = m.group(2).strip()
    if params in ('', 'void', '...'):
        return True
    # Parameters are types with optional names; a constructor call's
    # arguments are expressions (numbers, literals, calls).
    for p in re.split(r',(?![^()]*\))', params):
        p = p.strip()
        if not p or p == '...':
            continue
        if re.search(r'^[0-9"\'-]|[+/%]|::\w+\(|\)\s*\(', p):
            return False
        if not re.search(IDENT + r'[\s*&]+' + IDENT + r'|' + IDENT + r'\s*[*&]|\(\s*\*', p) and \
           not re.fullmatch(IDENT + r'(\s*\[[^\]]*\])?', p):
            return False
        if re.fullmatch(IDENT, p) and not re.fullmatch(r'(u|s)(8|16|32|64)|size_t|bool|int|char|long|'
                                                        r'unsigned|[a-z_0-9]+_t', p):
            return False
    return True


def declared_name(stmt):
    s = re.sub(r'__attribute__\s*\(\(.*?\)\)|__asm__\s*\(.*?\)|\[[^\]]*\]', ' ', stmt, flags=re.S)
    m = re.search(r'(' + IDENT + r')\s*\(', s)
    if m and not re.search(r'\(\s*\*\s*' + IDENT + r'\s*\)', s):
        return [m.group(1)]
    # Variables: the declarators between commas.
    names = []
    for part in re.split(r',', s):
        ids = re.findall(IDENT, part)
        if ids:
            names.append(ids[-1])
    return names


def check_file(path, rel):
    raw = open(path, encoding='utf-8', errors='replace').read()
    text = strip(raw)
    labels = asm_labels(raw)
    problems = []
    # Scope stack: 'ns' for named namespaces and extern "C" blocks, 'anon'
    # for unnamed namespaces (file-local, so their declarations are fine),
    # 'body' for everything else (functions, classes, initialisers).
    stack = []
    stmt_start = 0
    i, n = 0, len(text)
    paren = 0

    def report(start, end, why):
        stmt = text[start:end]
        lead = len(stmt) - len(stmt.lstrip())
        line = text.count('\n', 0, start + lead) + 1
        names = [x for x in declared_name(stmt) if x not in labels]
        if names:
            problems.append('%s:%d: %s: %s' % (rel, line, why, ' '.join(stmt.split())[:120]))

    while i < n:
        c = text[i]
        if c == '#' and (i == 0 or text[text.rfind('\n', 0, i) + 1:i].strip() == ''):
            # Preprocessor line (with continuations).
            j = i
            while True:
                k = text.find('\n', j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != '\\':
                    break
                j = k + 1
            i = k
            stmt_start = i
            continue
        if c == '(':
            paren += 1
        elif c == ')':
            paren = max(0, paren - 1)
        elif c == '{' and paren == 0:
            head = ' '.join(text[stmt_start:i].split())
            if re.fullmatch(r'(inline )?namespace', head):
                stack.append('anon')
            elif re.fullmatch(r'(inline )?namespace ' + IDENT + r'(::' + IDENT + r')*|extern " *"', head):
                stack.append('ns')
            else:
                stack.append('body')
            stmt_start = i + 1
        elif c == '}' and paren == 0:
            if stack:
                stack.pop()
            stmt_start = i + 1
        elif c == ';' and paren == 0:
            stmt = text[stmt_start:i]
            at_ns = all(k == 'ns' for k in stack)
            if 'anon' in stack:
                stmt_start = i + 1
                i += 1
                continue
            words = stmt.split()
            if re.search(r'(^|[\s;{}])extern(\s|$)', stmt) and '=' not in stmt and \
                    not re.search(r'\btemplate\b', stmt):
                report(stmt_start, i, 'extern declaration in a .cc file')
            elif at_ns and words and is_prototype(stmt):
                report(stmt_start, i, 'function declared in a .cc file')
            stmt_start = i + 1
        i += 1
    return problems


def main(argv):
    paths = argv[1:] or [ROOT]
    files = []
    for p in paths:
        if os.path.isdir(p):
            for d, dirs, names in os.walk(p):
                dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS and not x.startswith('.'))
                files += [os.path.join(d, x) for x in sorted(names) if x.endswith('.cc')]
        elif p.endswith('.cc'):
            files.append(p)
    problems = []
    for f in files:
        problems += check_file(f, os.path.relpath(f, ROOT))
    for p in problems:
        print(p)
    if problems:
        print('%d declaration(s) belong in their owner\'s header' % len(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
