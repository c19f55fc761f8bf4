#!/usr/bin/env python3
"""Writes the man pages of hvx and hvx-sim, and the bash completion of hvx,
from the programs' own --help output, so that the three never disagree
with --help.

    from_help.py man-hvx HVX OUT.1
    from_help.py man-sim HVX_SIM OUT.1
    from_help.py completion HVX OUT
"""

import re
import subprocess
import sys


def help_text(prog, path):
    return subprocess.run([prog, *path, "--help"], capture_output=True, text=True, check=True).stdout


def parse(text):
    """(description lines, option names, [(subcommand, summary)]) of one
    CLI11 help text."""
    desc, options, subs, section = [], [], [], None
    for line in text.splitlines():
        if line.startswith("Usage:"):
            section = "usage"
        elif line.rstrip().endswith(":") and not line.startswith(" "):
            section = line.strip()[:-1].lower()
        elif section is None and line.strip():
            desc.append(line.strip())
        elif section in ("options", "positionals") and line.startswith("  ") and not line.startswith("   "):
            for name in line.split()[0].split(","):
                if name.startswith("-"):
                    options.append(name)
        elif section == "subcommands" and line.startswith("  ") and not line.startswith("   "):
            name, _, summary = line.strip().partition(" ")
            subs.append((name, summary.strip()))
    return desc, options, subs


def crawl(prog):
    """Every verb path with its help text, depth first."""
    out = []

    def visit(path):
        text = help_text(prog, path)
        desc, options, subs = parse(text)
        out.append((path, text, desc, options, subs))
        for name, _ in subs:
            visit(path + [name])

    visit([])
    return out


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + l) if l.startswith((".", "'")) else l for l in text.splitlines())


def verbatim(text):
    return ".nf\n" + roff(text.rstrip("\n")) + "\n.fi\n"


def version(prog):
    try:
        v = subprocess.run([prog, "--version"], capture_output=True, text=True).stdout.split()
        return v[-1] if v else ""
    except OSError:
        return ""


def man_hvx(prog, out):
    tree = crawl(prog)
    _, top, desc, _, _ = tree[0]
    page = ['.TH HVX 1 "" "hvx %s" "User Commands"' % version(prog),
            ".SH NAME", "hvx \\- " + roff(desc[0].split(": ", 1)[-1]),
            ".SH SYNOPSIS", "\\fBhvx\\fR [\\fIOPTIONS\\fR] \\fIVERB\\fR [\\fIVERB OPTIONS\\fR]",
            ".SH DESCRIPTION", roff(" ".join(desc)),
            ".SH OPTIONS", verbatim(top.split("Options:", 1)[1].split("Subcommands:", 1)[0].strip("\n")),
            ".SH VERBS"]
    for path, text, _, _, _ in tree[1:]:
        page.append(".SS " + roff("hvx " + " ".join(path)))
        page.append(verbatim(text))
    page += [".SH ENVIRONMENT", ".TP", ".B HVX_TARGET",
             "The default board server (HOST or HOST:PORT) when \\fB\\-\\-target\\fR is not given.",
             ".SH EXIT STATUS", "0 success; 1 the board, the connection or the run failed; 2 usage error "
             "(nothing was done).",
             ".SH SEE ALSO", "\\fBhvx\\-sim\\fR(1); docs/cli.md in the documentation."]
    open(out, "w").write("\n".join(page) + "\n")


def man_sim(prog, out):
    text = help_text(prog, [])
    lines = text.splitlines()
    summary = lines[1] if len(lines) > 1 else "a board simulator"
    page = ['.TH HVX\\-SIM 1 "" "hvx-sim" "User Commands"',
            ".SH NAME", "hvx\\-sim \\- " + roff(summary.rstrip(".").split(" It ")[0]),
            ".SH SYNOPSIS", "\\fBhvx\\-sim\\fR [\\fIOPTIONS\\fR]",
            ".SH OPTIONS", verbatim(text),
            ".SH SEE ALSO", "\\fBhvx\\fR(1); docs/simulator.md in the documentation."]
    open(out, "w").write("\n".join(page) + "\n")


def completion(prog, out):
    tree = crawl(prog)
    global_opts = [o for o in tree[0][3] if o.startswith("--")]
    cases = []
    for path, _, _, options, subs in tree:
        words = [n for n, _ in subs] + [o for o in options if o.startswith("--") and o not in global_opts]
        cases.append('        "%s") words="%s" ;;' % (" ".join(path), " ".join(words)))
    global_opts = " ".join(global_opts)
    script = '''# bash completion for hvx, generated from its --help output.
_hvx() {
    local cur=${COMP_WORDS[COMP_CWORD]} path="" w i words
    # The verb path typed so far: the words that name verbs, options skipped.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            --target|--io-timeout) ((i++)) ;;
            -*) ;;
            *) case " $(_hvx_words "$path") " in *" $w "*) path=${path:+$path }$w ;; esac ;;
        esac
    done
    case ${COMP_WORDS[COMP_CWORD-1]} in
        --out|--plot|--csv|FILE) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [ "${COMP_WORDS[1]}" = run ] || [ "$path" = "config apply" ] || [ "$path" = "config save" ]; then
        COMPREPLY=($(compgen -f -- "$cur")); return
    fi
    words="$(_hvx_words "$path") %s"
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
_hvx_words() {
    case $1 in
%s
    esac
    printf '%%s' "$words"
}
complete -F _hvx hvx
''' % (global_opts, "\n".join(cases))
    open(out, "w").write(script)


if __name__ == "__main__":
    what, prog, out = sys.argv[1:4]
    {"man-hvx": man_hvx, "man-sim": man_sim, "completion": completion}[what](prog, out)
