#!/usr/bin/env python3
"""Writes a .tar.gz, .zip or .deb package again in a fixed form, in place.

Usage: repack-archive.py [--drop PATH]... [--top NAME] [--control-field FIELD]...
                         [--drop-control NAME]... ARCHIVE

Members are sorted by name, owned by root (uid and gid 0), with modes 755 for
directories and executables and 644 for everything else, and stamped with
SOURCE_DATE_EPOCH; the gzip stream has no name and no time. So the bytes
depend on the files' names and contents alone, not on the order a file system
lists them in, on who packed them, on the umask or on the time zone.

A .deb keeps its members and their order, which dpkg prescribes; only the
ar headers are rewritten. The file tree inside it is left as CPack wrote it.
Its control archive changes only when asked to: --control-field adds a field
("Name: value") to the control file, or replaces the field of that name;
--drop-control leaves out a control member (a maintainer script).

--drop PATH leaves out PATH and everything below it, PATH being relative to
the archive's top folder (the first component of every member's name).
--top NAME renames that top folder (CPack names every archive's folder after
the project's package, components or not).
"""

import argparse
import gzip
import io
import os
import tarfile
import time
import zipfile


def fixed_mode(is_dir, mode):
    return 0o755 if is_dir or mode & 0o111 else 0o644


def renamed(name, top):
    return top + "/" + name.partition("/")[2] if top else name


def dropped(name, drops):
    rest = name.rstrip("/").partition("/")[2]
    return any(rest == d.rstrip("/") or rest.startswith(d.rstrip("/") + "/") for d in drops)


def repack_tar_gz(path, epoch, drops, top):
    out = io.BytesIO()
    with tarfile.open(path, "r:gz") as source:
        members = sorted(source.getmembers(), key=lambda m: m.name)
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as target:
                for member in members:
                    if dropped(member.name, drops):
                        continue
                    data = source.extractfile(member) if member.isfile() else None
                    member.name = renamed(member.name, top)
                    member.mode = fixed_mode(member.isdir(), member.mode)
                    member.uid = member.gid = 0
                    member.uname = member.gname = "root"
                    member.mtime = epoch
                    member.pax_headers = {}
                    target.addfile(member, data)
    return out.getvalue()


def repack_zip(path, epoch, drops, top):
    # A zip stores local time without a zone; UTC is the only choice that
    # gives every packager the same bytes.
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    out = io.BytesIO()
    with zipfile.ZipFile(path) as source:
        with zipfile.ZipFile(out, "w") as target:
            for info in sorted(source.infolist(), key=lambda i: i.filename):
                if dropped(info.filename, drops):
                    continue
                fixed = zipfile.ZipInfo(renamed(info.filename, top), date_time=stamp)
                fixed.create_system = 3  # Unix, so that the modes below count
                fixed.external_attr = (
                    (0o040000 if info.is_dir() else 0o100000)
                    | fixed_mode(info.is_dir(), info.external_attr >> 16)
                ) << 16
                if info.is_dir():
                    fixed.external_attr |= 0x10  # the MS-DOS directory flag
                    target.writestr(fixed, b"")
                else:
                    fixed.compress_type = zipfile.ZIP_DEFLATED
                    target.writestr(fixed, source.read(info), compresslevel=9)
    return out.getvalue()


def with_field(control, field):
    """The control file with `field` in it, the fields kept in sorted order."""
    name = field.partition(":")[0]
    lines = control.decode().rstrip("\n").split("\n")
    # A field is its first line and the continuation lines that follow it.
    fields, current = [], None
    for line in lines:
        if line.startswith((" ", "\t")) and current is not None:
            current.append(line)
        else:
            current = [line]
            fields.append(current)
    fields = [f for f in fields if f[0].partition(":")[0] != name]
    fields.append([field])
    fields.sort(key=lambda f: f[0].partition(":")[0])
    return ("\n".join(line for f in fields for line in f) + "\n").encode()


def repack_control(body, fields, drops):
    out = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as source:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=source.format) as target:
                for member in source.getmembers():
                    name = member.name.removeprefix("./")
                    if name in drops:
                        continue
                    data = source.extractfile(member).read() if member.isfile() else None
                    if name == "control":
                        for field in fields:
                            data = with_field(data, field)
                        member.size = len(data)
                    target.addfile(member, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def repack_deb(path, epoch, drops, fields=(), control_drops=()):
    if drops:
        raise SystemExit("--drop does not apply to a .deb")
    with open(path, "rb") as f:
        data = f.read()
    magic = b"!<arch>\n"
    if not data.startswith(magic):
        raise SystemExit("not an ar archive: " + path)
    out = bytearray(magic)
    at = len(magic)
    while at < len(data):
        header = data[at : at + 60]
        if len(header) != 60 or header[58:60] != b"`\n":
            raise SystemExit("bad ar member header in " + path)
        size = int(header[48:58])
        body = data[at + 60 : at + 60 + size]
        at += 60 + size + size % 2  # members are 2-aligned
        if header[0:16].rstrip(b" /") == b"control.tar.gz" and (fields or control_drops):
            body = repack_control(body, fields, control_drops)
        out += header[0:16]  # the name
        out += b"%-12d%-6d%-6d%-8o%-10d`\n" % (epoch, 0, 0, 0o100644, len(body))
        out += body + b"\n" * (len(body) % 2)
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--top")
    parser.add_argument("--control-field", action="append", default=[])
    parser.add_argument("--drop-control", action="append", default=[])
    parser.add_argument("archive")
    args = parser.parse_args()

    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    if not args.archive.endswith(".deb") and (args.control_field or args.drop_control):
        parser.error("--control-field and --drop-control apply to a .deb only")
    if args.archive.endswith(".deb") and args.top:
        parser.error("--top does not apply to a .deb")
    if args.archive.endswith(".tar.gz"):
        data = repack_tar_gz(args.archive, epoch, args.drop, args.top)
    elif args.archive.endswith(".zip"):
        data = repack_zip(args.archive, epoch, args.drop, args.top)
    elif args.archive.endswith(".deb"):
        data = repack_deb(args.archive, epoch, args.drop, args.control_field, args.drop_control)
    else:
        parser.error("not a .tar.gz, .zip or .deb: " + args.archive)
    with open(args.archive + ".tmp", "wb") as f:
        f.write(data)
    os.replace(args.archive + ".tmp", args.archive)


if __name__ == "__main__":
    main()
