#!/usr/bin/python3
"""Reads the damaged-mail fixtures with Python's email package and checks
that it agrees with what our reader gives (the .json beside each .eml,
which the mime tests check against our code).

    tests/mime/python_agree.py tests/mime/damaged

Compared: subject, From/To/Cc (display name and address), the text and
HTML bodies (the first inline text/plain part without a file name, the
last such text/html part; line ends as LF), and for every other leaf part
its IMAP section path, media type, file name, decoded size and FNV-1a 32
of the decoded bytes. Where the two readers differ and ours is right,
NOTES below says why; such a field is reported, not failed. A note that
no longer applies fails, so the list stays true.

Uses only the standard library (Debian's /usr/bin/python3).
"""

import email
import email.policy
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "pylib"))
from fnv1a import fnv1a32  # noqa: E402

# (fixture, field): why our reading is the right one.
NOTES = {
    ("eight-bit-without-charset.eml", "subject"):
        "8-bit header text without a charset: Python keeps undecodable bytes as U+FFFD "
        "(or surrogates); we read text that is not UTF-8 as windows-1252, as mail readers do.",
    ("eight-bit-without-charset.eml", "from"):
        "the same windows-1252 reading of an 8-bit display name",
    ("eight-bit-without-charset.eml", "to"):
        "the same windows-1252 reading of an 8-bit display name",
    ("eight-bit-without-charset.eml", "text"):
        "a text part without a charset: Python decodes it as ASCII with U+FFFD for every 8-bit "
        "byte; we keep UTF-8 and read anything else as windows-1252",
    ("eight-bit-without-charset.eml", "html"):
        "the same windows-1252 reading of an HTML part without a charset",
    ("base64-missing-padding.eml", "attachments"):
        "digits.bin ends with one stray base64 character (a group cannot hold one): Python then "
        "gives up and returns the encoded text as the 'decoded' bytes; we keep the bytes of the "
        "complete groups and warn",
    ("utf8-without-charset.eml", "from"):
        "UTF-8 header text without a charset: Python keeps the bytes as surrogates; we keep "
        "valid UTF-8 as it is",
    ("utf8-without-charset.eml", "text"):
        "a UTF-8 body without a charset: Python decodes it as ASCII with U+FFFD for every 8-bit "
        "byte; we keep valid UTF-8",
    ("built-long-display-name.eml", "to"):
        "the name is written as adjacent encoded words (it is too long for a quoted string that "
        "folds only at blanks); Python puts a blank between adjacent encoded words of a display "
        "name, which RFC 2047 (6.2) says to drop. The one recipient and its address agree",
    ("lenient-addresses.eml", "cc"):
        "'(Support, help@bank.example) <attacker@evil.example' (no closing bracket): both take "
        "the address outside the comment; Python drops the comment, we show its text as the "
        "name, as for a comment beside a bare address",
}

FIELDS = ["subject", "from", "to", "cc", "text", "html", "attachments"]


def digest(data: bytes) -> str:
    return "%08x" % fnv1a32(data)


def lf(s: str) -> str:
    return s.replace("\r\n", "\n")


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return []
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def text_of(part) -> str:
    try:
        return part.get_content()
    except (LookupError, UnicodeError):
        return part.get_payload(decode=True).decode("utf-8", "replace")


def view(raw: bytes):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    v = {
        "subject": str(msg["Subject"] or ""),
        "from": addresses(msg, "From"),
        "to": addresses(msg, "To"),
        "cc": addresses(msg, "Cc"),
        "text": "",
        "html": "",
        "attachments": [],
    }

    def leaf(part, path):
        ctype = part.get_content_type()
        disposition = part.get_content_disposition() or ""
        filename = part.get_filename() or ""
        if disposition != "attachment" and ctype in ("text/plain", "text/html") and not filename:
            body = lf(text_of(part))
            if ctype == "text/plain":
                if not v["text"]:
                    v["text"] = body
            else:
                v["html"] = body
            return
        data = part.get_payload(decode=True) or b""
        v["attachments"].append({"path": path, "type": ctype, "filename": filename,
                                 "size": len(data), "fnv1a": digest(data)})

    # IMAP section paths: the one part of a message that is not multipart
    # is "1"; children of a multipart count from 1, levels joined by ".".
    stack = [(msg, [])]
    order = []
    while stack:
        part, idx = stack.pop()
        if part.is_multipart():
            children = part.get_payload()
            for i in reversed(range(len(children))):
                stack.append((children[i], idx + [i]))
        else:
            order.append((part, ".".join(str(i + 1) for i in idx) or "1"))
    for part, path in order:
        leaf(part, path)
    return v


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tests/mime/damaged")
    failures = 0
    used = set()
    fixtures = sorted(root.glob("*.eml"))
    for eml in fixtures:
        ours = json.loads(eml.with_suffix(".json").read_text(encoding="utf-8"))
        theirs = view(eml.read_bytes())
        for field in FIELDS:
            key = (eml.name, field)
            if theirs[field] == ours[field]:
                if key in NOTES:
                    print(f"STALE NOTE {eml.name} {field}: Python agrees now; drop the note")
                    failures += 1
                continue
            if key in NOTES:
                used.add(key)
                print(f"note {eml.name} {field}: {NOTES[key]}")
                continue
            failures += 1
            print(f"DIFFER {eml.name} {field}:\n  ours   {json.dumps(ours[field], ensure_ascii=False)[:600]}"
                  f"\n  Python {json.dumps(theirs[field], ensure_ascii=False)[:600]}")
    for key in sorted(set(NOTES) - used):
        if not (root / key[0]).exists():
            print(f"STALE NOTE {key[0]}: no such fixture")
            failures += 1
    print(f"{len(fixtures)} fixtures, {len(used)} noted differences, {failures} failures")
    return 1 if failures or not fixtures else 0


if __name__ == "__main__":
    sys.exit(main())
