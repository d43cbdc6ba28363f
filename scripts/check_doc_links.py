#!/usr/bin/env python3
"""check_doc_links.py FOLDER...: every relative link in the Markdown files
under each FOLDER (or in each file named) leads to a file there, and a
link's #anchor to a heading of its page, so that a document read where it
was installed never points at nothing. Links to web addresses are not
followed. Exits 1 and names each broken link."""
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def slug(heading):
    """The anchor of a heading as Markdown viewers make it: lower case,
    punctuation dropped, spaces as hyphens; hyphens at either end are not
    told apart."""
    text = re.sub(r"[`*_]", "", heading).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-").strip("-")


def prose_lines(path):
    """The lines of a page outside its code: fenced blocks and indented
    ones hold example text, not links."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if fenced or line.startswith("    ") or line.startswith("\t"):
                continue
            yield number, line


def anchors(path):
    return {slug(m.group(1)) for _, line in prose_lines(path)
            for m in [HEADING.match(line)] if m}


def broken_links(path):
    for number, line in prose_lines(path):
        # Code spans may show link-like text.
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a web address or mail
            name, _, anchor = target.partition("#")
            page = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            if not os.path.exists(page):
                yield "%s:%d: %s: no such file" % (path, number, target)
            elif anchor and page.endswith(".md") and anchor.strip("-") not in anchors(page):
                yield "%s:%d: %s: no such heading" % (path, number, target)


def markdown_files(where):
    if os.path.isfile(where):
        yield where
        return
    for folder, _, names in os.walk(where):
        for name in sorted(names):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def main(places):
    checked = 0
    problems = []
    for place in places:
        for path in markdown_files(place):
            checked += 1
            problems += broken_links(path)
    for problem in problems:
        print("check_doc_links.py: " + problem, file=sys.stderr)
    if checked == 0:
        print("check_doc_links.py: no Markdown files in %s" % " ".join(places), file=sys.stderr)
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
