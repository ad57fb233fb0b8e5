# Sourced by tools/bootstrap: `find_python` prints the CPython 3.14 the development environment is
# built from: `python3.14` from PATH, else the private interpreter under "$prefix". A `python3.14`
# that belongs to a virtual environment (this project's own .venv, activated) stands for the
# interpreter it was made from: the environment is made again from that one, and a path inside it
# would be gone by then.
find_python() {
  local found base
  if found=$(command -v python3.14 2>/dev/null); then
    base=$("$found" -c 'import sys; print(sys._base_executable if sys.prefix != sys.base_prefix else "")' 2>/dev/null) || base=""
    echo "${base:-$found}"
    return
  fi
  if [ -x "$prefix/usr/bin/python3.14" ] && [ -f "$prefix/.ready" ]; then
    echo "$prefix/usr/bin/python3.14"; return
  fi
  return 1
}
