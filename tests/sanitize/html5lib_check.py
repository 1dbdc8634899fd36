#!/usr/bin/python3
"""Compares our HTML tokenizer with html5lib's on a corpus of tricky inputs.

Usage: html5lib_check.py <tokdump binary> <corpus.json>

The corpus is a JSON array of strings. html5lib's tokenizer runs without a
tree builder; like ours, it is switched to RCDATA, RAWTEXT, script data or
PLAINTEXT after the start tags that do so in a document body. Adjacent
character tokens are merged and parse errors ignored. Exits 0 when every
input gives the same tokens, 1 otherwise (printing the differences).
"""
import json
import random
import subprocess
import sys

try:
    from html5lib import _tokenizer as tk
    from html5lib.constants import tokenTypes
except ImportError:
    print("html5lib is not installed (Debian package python3-html5lib); skipped")
    sys.exit(77)

RCDATA = {"title", "textarea"}
RAWTEXT = {"style", "xmp", "iframe", "noembed", "noframes", "noscript"}


def reference_tokens(text):
    t = tk.HTMLTokenizer(text)
    out = []
    for tok in t:
        kind = tok["type"]
        if kind == tokenTypes["ParseError"]:
            continue
        if kind in (tokenTypes["Characters"], tokenTypes["SpaceCharacters"]):
            if out and out[-1][0] == "Character":
                out[-1][1] += tok["data"]
            else:
                out.append(["Character", tok["data"]])
        elif kind == tokenTypes["StartTag"]:
            attrs = [[k, v] for k, v in tok["data"].items()]
            out.append(["StartTag", tok["name"], attrs, bool(tok["selfClosing"])])
            name = tok["name"]
            if name in RCDATA:
                t.state = t.rcdataState
            elif name in RAWTEXT:
                t.state = t.rawtextState
            elif name == "script":
                t.state = t.scriptDataState
            elif name == "plaintext":
                t.state = t.plaintextState
        elif kind == tokenTypes["EndTag"]:
            out.append(["EndTag", tok["name"]])
        elif kind == tokenTypes["Comment"]:
            out.append(["Comment", tok["data"]])
        elif kind == tokenTypes["Doctype"]:
            # html5lib writes a missing name as "".
            out.append(["DOCTYPE", tok["name"] or None, tok["publicId"], tok["systemId"],
                        bool(tok["correct"])])
    return out


# Pieces that random inputs are glued from: tag and comment syntax, quotes,
# references, raw-text elements and control characters.
PIECES = ["<", ">", "/", "!", "-", "--", "=", "\"", "'", " ", "\t", "\n", "\r", "\0",
          "&", "&amp", "&amp;", "&not", "&notin;", "&#", "&#x", "&#x41;", "&#128;", "1", "x",
          "a", "A", "p", "br", "script", "SCRIPT", "style", "title", "textarea", "xmp",
          "<!--", "-->", "<!DOCTYPE", "PUBLIC", "SYSTEM", "<script>", "</script>",
          "<style>", "</style>", "<title>", "</title>", "<!--<script>", "<p a=b>", "?",
          "`", "\u00e9", "\U0001F600", "[CDATA[", "]]>"]


def random_inputs(n, seed=1234):
    rng = random.Random(seed)
    return ["".join(rng.choice(PIECES) for _ in range(rng.randint(1, 30)))
            for _ in range(n)]


def main():
    binary, corpus_path = sys.argv[1], sys.argv[2]
    with open(corpus_path, encoding="utf-8") as f:
        corpus = json.load(f)
    corpus += random_inputs(3000)
    proc = subprocess.run([binary], input=json.dumps(corpus).encode("utf-8"),
                          stdout=subprocess.PIPE, check=True)
    ours = json.loads(proc.stdout.decode("utf-8"))
    failures = 0
    for text, got in zip(corpus, ours):
        want = reference_tokens(text)
        if got != want:
            failures += 1
            print("MISMATCH for input %r" % text)
            print("  ours:     %s" % json.dumps(got, ensure_ascii=False))
            print("  html5lib: %s" % json.dumps(want, ensure_ascii=False))
    print("%d inputs, %d mismatches" % (len(corpus), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
