#!/usr/bin/env python3
"""make_help.py SOURCE_FOLDER OUTPUT_FOLDER: builds the help pages from the help sources.

Each source file (*.txt, read in name order) holds topics in a small plain-text form:

    ## Heading               a heading of the contents page; the topics below are listed there
    # 1600 Title             a topic: its context id (the page <id>.html) and its title;
                             a page without a context id takes a lower-case name instead
    = Subheading             a heading inside the topic
    * Term: text             a term and its explanation (a run of them is one list)
    - text                   a bullet (a run of them is one list)
    | cell | cell            a table row (the first row of a run is the header)
    any other line           text; a blank line ends a paragraph
    [[1502]]                 inside text: a link to that topic, shown by its title

Out come <id>.html for every topic, index.html (the contents), style.css, and guide.html:
every topic on one page in the contents' order, standing alone, for printing."""
import html
import os
import re
import sys

PRODUCT = "Vellumark"
LINK = re.compile(r"\[\[([a-z0-9-]+)\]\]")

CSS = """body { font-family: sans-serif; font-size: 11pt; max-width: 46em; margin: 1.5em auto; padding: 0 1em;
  color: #222; line-height: 1.45; }
h1 { font-size: 1.5em; border-bottom: 2px solid #2a5d8f; padding-bottom: .2em; color: #1d3f61; }
h2 { font-size: 1.15em; margin-top: 1.4em; color: #1d3f61; }
dt { font-weight: bold; margin-top: .5em; }
dd { margin-left: 1.5em; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #bbb; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #e8eef5; }
code { font-family: monospace; background: #f2f2f2; padding: 0 .2em; }
.nav { font-size: .9em; margin-bottom: 1em; }
.nav a { margin-right: 1em; }
.topic { page-break-before: always; }
@media print { .nav { display: none; } a { color: inherit; text-decoration: none; } }
"""


class Topic:
    def __init__(self, ident, title, where):
        self.ident = ident
        self.title = title
        self.where = where
        self.blocks = []  # (kind, data)


class HelpError(Exception):
    pass


def parse(folder):
    groups = []  # (heading, [topics])
    topics = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        path = os.path.join(folder, name)
        topic = None
        paragraph = []

        def flush():
            if paragraph:
                topic.blocks.append(("p", " ".join(paragraph)))
                paragraph.clear()

        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                line = raw.rstrip("\n").rstrip()
                where = f"{name}:{number}"
                if line.startswith("## "):
                    if topic:
                        flush()
                    topic = None
                    groups.append((line[3:].strip(), []))
                    continue
                m = re.match(r"# ([0-9]+|[a-z][a-z0-9-]*) (.+)$", line)
                if m:
                    if topic:
                        flush()
                    if not groups:
                        raise HelpError(f"{where}: a topic before the first contents heading")
                    ident = m.group(1)
                    if ident in ("index", "guide", "style"):
                        raise HelpError(f"{where}: {ident} is the name of a page the build makes itself")
                    if ident in topics:
                        raise HelpError(f"{where}: topic {ident} is also at {topics[ident].where}")
                    topic = Topic(ident, m.group(2).strip(), where)
                    topics[ident] = topic
                    groups[-1][1].append(topic)
                    continue
                if not line:
                    if topic:
                        flush()
                    continue
                if topic is None:
                    raise HelpError(f"{where}: text outside a topic")
                kind = {"= ": "h2", "* ": "dl", "- ": "ul", "| ": "table"}.get(line[:2])
                if kind is None:
                    paragraph.append(line)
                    continue
                flush()
                body = line[2:]
                if kind == "dl":
                    term, sep, text = body.partition(": ")
                    if not sep:
                        raise HelpError(f"{where}: a term without ': ' and its explanation")
                    body = (term, text)
                elif kind == "table":
                    body = [cell.strip() for cell in line.strip("|").split("|")]
                last = topic.blocks[-1] if topic.blocks else None
                if kind in ("dl", "ul", "table") and last and last[0] == kind:
                    last[1].append(body)
                else:
                    topic.blocks.append((kind, [body] if kind != "h2" else body))
        if topic:
            flush()
    for ident, topic in topics.items():
        if not topic.blocks:
            raise HelpError(f"{topic.where}: topic {ident} has no text")
    return groups, topics


def inline(text, topics, href):
    """Escapes the text and turns [[id]] into a link to that topic."""
    out = []
    at = 0
    for m in LINK.finditer(text):
        out.append(html.escape(text[at:m.start()], quote=False))
        ident = m.group(1)
        if ident not in topics:
            raise HelpError(f"a link to topic {ident}, which does not exist")
        out.append(f'<a href="{href(ident)}">{html.escape(topics[ident].title, quote=False)}</a>')
        at = m.end()
    out.append(html.escape(text[at:], quote=False))
    return "".join(out)


def render_blocks(topic, topics, href, heading):
    out = []
    for kind, data in topic.blocks:
        if kind == "p":
            out.append(f"<p>{inline(data, topics, href)}</p>")
        elif kind == "h2":
            out.append(f"<{heading}>{inline(data, topics, href)}</{heading}>")
        elif kind == "ul":
            items = "".join(f"<li>{inline(item, topics, href)}</li>" for item in data)
            out.append(f"<ul>{items}</ul>")
        elif kind == "dl":
            items = "".join(f"<dt>{inline(term, topics, href)}</dt><dd>{inline(text, topics, href)}</dd>"
                            for term, text in data)
            out.append(f"<dl>{items}</dl>")
        elif kind == "table":
            head = "".join(f"<th>{inline(c, topics, href)}</th>" for c in data[0])
            rows = "".join("<tr>" + "".join(f"<td>{inline(c, topics, href)}</td>" for c in row) + "</tr>"
                           for row in data[1:])
            out.append(f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>")
    return "\n".join(out)


def page(title, body, style):
    return ("<!DOCTYPE html>\n"
            '<html xmlns="http://www.w3.org/1999/xhtml" lang="en" xml:lang="en">\n<head>\n'
            '<meta charset="utf-8" />\n'
            f"<title>{html.escape(title, quote=False)}</title>\n{style}\n</head>\n<body>\n{body}\n</body>\n</html>\n")


def build(source, output):
    """Every page is made before the first is written: broken sources leave the output as it was."""
    groups, topics = parse(source)
    pages = {}

    def write(path, text):
        pages[path] = text
    linked = '<link rel="stylesheet" type="text/css" href="style.css" />'
    nav = (f'<p class="nav"><a href="index.html">Contents</a>'
           f'<a href="guide.html">Printable user\'s guide</a></p>')
    for topic in topics.values():
        body = (nav + f"\n<h1>{html.escape(topic.title, quote=False)}</h1>\n"
                + render_blocks(topic, topics, lambda i: f"{i}.html", "h2"))
        write(os.path.join(output, f"{topic.ident}.html"), page(f"{topic.title} - {PRODUCT} Help", body, linked))

    contents = [f"<h1>{PRODUCT} Help</h1>",
                f"<p>Help for the {PRODUCT} programs: what each window is for, what its fields and buttons do, "
                "the words each program takes on its command line, and the result codes you may meet. "
                'The <a href="guide.html">printable user\'s guide</a> holds all of it on one page.</p>']
    for heading, members in groups:
        if not members:
            continue
        contents.append(f"<h2>{html.escape(heading, quote=False)}</h2>")
        items = "".join(f'<li><a href="{t.ident}.html">{html.escape(t.title, quote=False)}</a></li>'
                        for t in members)
        contents.append(f"<ul>{items}</ul>")
    write(os.path.join(output, "index.html"), page(f"{PRODUCT} Help", "\n".join(contents), linked))
    write(os.path.join(output, "style.css"), CSS)

    guide = [f"<h1>{PRODUCT} User's Guide</h1>", "<h2>Contents</h2>"]
    for heading, members in groups:
        if not members:
            continue
        items = "".join(f'<li><a href="#t{t.ident}">{html.escape(t.title, quote=False)}</a></li>' for t in members)
        guide.append(f"<h3>{html.escape(heading, quote=False)}</h3><ul>{items}</ul>")
    for heading, members in groups:
        for t in members:
            guide.append(f'<div class="topic" id="t{t.ident}">\n<h2>{html.escape(t.title, quote=False)}</h2>')
            guide.append(render_blocks(t, topics, lambda i: f"#t{i}", "h3"))
            guide.append("</div>")
    style = f'<style type="text/css">\n{CSS}</style>'
    write(os.path.join(output, "guide.html"), page(f"{PRODUCT} User's Guide", "\n".join(guide), style))

    os.makedirs(output, exist_ok=True)
    for path, text in pages.items():
        temp = path + ".new"
        with open(temp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temp, path)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--help":
        print(__doc__)
        return 0
    if len(sys.argv) != 3:
        print("make_help.py: expected SOURCE_FOLDER OUTPUT_FOLDER (see --help)", file=sys.stderr)
        return 1
    try:
        build(sys.argv[1], sys.argv[2])
    except (HelpError, OSError) as e:
        print(f"make_help.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
