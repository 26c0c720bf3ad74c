#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows program -- libcurl
# (Schannel TLS and zlib, HTTP and HTTPS only), libarchive (zlib only),
# libsodium, libplist and the Brotli decoder -- for x86_64-w64-mingw32 from
# Debian's own source packages, Debian's patches applied, each with its own
# build system, as static libraries only (no tools, documentation or tests of
# theirs). The test programs' loopback HTTP server, cpp-httplib, comes from
# Debian's source package too, as its single header.
#
#   scripts/windows-deps.sh [--check] [--flags] [--force] [PREFIX]
#
# PREFIX (or QSP_WINDOWS_DEPS) is where the libraries go; by default
# ${XDG_CACHE_HOME:-$HOME/.cache}/qsp-windows-deps, outside the repository.
# The Debian version of each source package is recorded in PREFIX/VERSIONS
# together with a digest of the build recipe; while both are unchanged the
# prefix is reused and nothing is built. A version whose files the archive
# does not serve (a mirror that lags behind its index) gives way to the
# newest older one it does serve; VERSIONS names both.
#   --check  also cross-builds a small program against the prefix and runs it
#            under wine: each library called, an HTTPS round trip through
#            Schannel to a loopback server, a Brotli stream decoded, SHA-256
#            through Windows' CNG (tests/windows-deps/deps_smoke.c); it fails
#            when libcurl refers to a function of winpthreads or resolves
#            names without its threads
#   --flags  only prints the compiler and linker flags a consumer needs
#   --force  rebuilds even when the recorded versions match
# apt steps (a deb-src entry for the distribution's own archive, the cross
# tools, the source packages' index) run as root, through sudo otherwise.
# The libraries build side by side, each with QSP_JOBS jobs (else every
# core this process may use, nproc); each one's time is printed.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
CHECK=0 FLAGS_ONLY=0 FORCE=0 PREFIX_ARG=""
for arg in "$@"; do
  case "$arg" in
    --check) CHECK=1 ;;
    --flags) FLAGS_ONLY=1 ;;
    --force) FORCE=1 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "windows-deps: unknown option $arg" >&2; exit 2 ;;
    *) PREFIX_ARG="$arg" ;;
  esac
done
HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
PREFIX="$(realpath -m "${PREFIX_ARG:-${QSP_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/qsp-windows-deps}}")"
case "$PREFIX/" in
  "$REPO"/*) echo "windows-deps: the prefix must lie outside the repository: $PREFIX" >&2; exit 2 ;;
esac
WORK="$PREFIX.work"
JOBS="${QSP_JOBS:-$(nproc)}"

HOST=x86_64-w64-mingw32
# Named, so that no configure script tries running what it built (under a
# wine registered with binfmt_misc it could).
BUILD="$(gcc -dumpmachine 2>/dev/null || echo "$(uname -m)-linux-gnu")"
SYSROOT=/usr/$HOST
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"
PACKAGES=(curl libarchive libsodium libplist brotli cpp-httplib)
# The pkg-config modules a consumer names.
MODULES=(libcurl libarchive libsodium libplist-2.0 libbrotlidec)
# Windows' own libraries a consumer adds to what pkg-config names: CNG, for
# SHA-256.
SYSTEM_LIBS=(-lbcrypt)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive LC_ALL=C

log() { echo "windows-deps: $*"; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

# --- Debian sources ----------------------------------------------------------

CODENAME="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
SRC_LIST=/etc/apt/sources.list.d/qsp-windows-deps-src.sources

# deb-src stanzas for every enabled "deb" entry of the distribution's own
# suites (CODENAME, CODENAME-updates, CODENAME-security), same URIs,
# components and signing keys.
debian_src_stanzas() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$SRC_LIST" ] || continue
    awk -v codename="$CODENAME" '
      function flush(   n, i, s, suites) {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no" && uris != "") {
          n = split(suitelist, s, /[ \t]+/); suites = ""
          for (i = 1; i <= n; i++)
            if (s[i] ~ ("^" codename "(-updates|-security)?$")) suites = suites " " s[i]
          if (suites != "") {
            print "Types: deb-src"; print "URIs: " uris; print "Suites:" suites
            print "Components: " comps
            if (signed != "") print "Signed-By: " signed
            print ""
          }
        }
        types = ""; uris = ""; suitelist = ""; comps = ""; signed = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        val = substr($0, index($0, ":") + 1); gsub(/^[ \t]+|[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suitelist = val
        else if (key == "components") comps = val
        else if (key == "enabled") enabled = val
        else if (key == "signed-by") signed = val
      }
      END { flush() }
    ' "$f"
  done
}

# The same for one-line entries ("deb [options] URI SUITE COMPONENTS...").
debian_src_lines() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v codename="$CODENAME" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts " " $i; if ($(i++) ~ /\]$/) break }
        }
        if ($(i + 1) !~ ("^" codename "(-updates|-security)?$")) next
        line = "deb-src" opts
        for (j = i; j <= NF && $j !~ /^#/; j++) line = line " " $j
        print line
      }
    ' "$f"
  done
}

# Writes our deb-src file when it is missing or stale; prints "changed" then.
ensure_deb_src() {
  local stanzas lines want
  stanzas="$(debian_src_stanzas)"
  lines="$(debian_src_lines)"
  if [ -z "$stanzas$lines" ]; then
    echo "windows-deps: no Debian '$CODENAME' entry found in /etc/apt/sources.list{,.d}" >&2
    exit 1
  fi
  # One-line entries are turned into deb822 stanzas too, so one file serves.
  want="# Debian's source packages, for cross-building the Windows libraries
# (written by scripts/windows-deps.sh).
$stanzas"
  if [ -n "$lines" ]; then
    want+="$(printf '%s\n' "$lines" | awk '{
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while (i <= NF) { opts = opts " " $i; if ($(i++) ~ /\]$/) break } }
      comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
      print ""; print "Types: deb-src"; print "URIs: " $i; print "Suites: " $(i + 1)
      print "Components:" comps
      if (match(opts, /signed-by=[^] ]+/)) print "Signed-By: " substr(opts, RSTART + 10, RLENGTH - 10)
    }')"
  fi
  if [ -f "$SRC_LIST" ] && [ "$(cat "$SRC_LIST")" = "$want" ]; then return; fi
  printf '%s\n' "$want" | $SUDO tee "$SRC_LIST" >/dev/null
  echo changed
}

apt_update() {
  log "apt-get update"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
}

# The cross tools and build systems the libraries need, from Debian (dpkg-dev
# brings patch, xz-utils and bzip2 for the sources), and what the check runs.
TOOL_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev
  autoconf automake libtool make cmake pkg-config wine64 openssl python3)

ensure_tools() {
  local missing=() p
  for p in "${TOOL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Sets VERSION[p] to the Debian version apt-get source fetches for each
# source package; false when one is not found. BUILT[p] is the version
# actually built (another only when VERSION[p]'s files cannot be fetched).
declare -A VERSION BUILT
read_versions() {
  local uris p v
  uris="$(apt-get source --only-source --print-uris -qq "${PACKAGES[@]}" 2>/dev/null)" || true
  for p in "${PACKAGES[@]}"; do
    v="$(awk -v p="$p" '$2 ~ ("^" p "_.*[.]dsc$") { v = $2; sub("^" p "_", "", v); sub(/[.]dsc$/, "", v); print v; exit }' <<<"$uris")"
    [ -n "$v" ] || return 1
    VERSION[$p]="$v"
    BUILT[$p]="$v"
  done
}

# The package index is updated when our deb-src entry is new, when no source
# index exists yet, or when a package is not found in it.
resolve_versions() {
  local p written
  written="$(ensure_deb_src)" || exit 1
  if [ "$written" = changed ] || ! compgen -G '/var/lib/apt/lists/*_source_Sources*' >/dev/null; then
    apt_update
    read_versions && return
  else
    read_versions && return
    apt_update
    read_versions && return
  fi
  for p in "${PACKAGES[@]}"; do
    [ -n "${VERSION[$p]:-}" ] || echo "windows-deps: no Debian source package '$p'" >&2
  done
  exit 1
}

# --- Builds --------------------------------------------------------------------

# Environment of every build: the cross compilers, pkg-config limited to the
# prefix and the MinGW root, nothing of the build machine's own libraries.
cross_env() {
  export CC CXX AR="$HOST-ar" RANLIB="$HOST-ranlib" STRIP="$HOST-strip" WINDRES="$HOST-windres" RC="$HOST-windres"
  export CFLAGS="-O2" CXXFLAGS="-O2" CPPFLAGS="" LDFLAGS=""
  export PKG_CONFIG=pkg-config PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
  export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$SYSROOT/lib/pkgconfig"
}

# Undoes the last patches of curl's series: Debian's own build pops them too
# (they only rename the library for its GnuTLS and NSS flavours). Its
# resolver threads are Windows' own (--disable-pthreads): with winpthreads,
# curl detaches a resolver thread that may already have ended, and
# winpthreads hands such a thread's record on while the thread still uses it.
build_curl() {
  local p
  for p in 99_nss.patch 90_gnutls.patch; do
    patch -R -p1 -s <"debian/patches/$p"
  done
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$HOST --build="$BUILD" --prefix="$PREFIX" \
    --disable-shared --enable-static --disable-dependency-tracking \
    --with-schannel --with-zlib --disable-manual --disable-pthreads \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --without-libidn2 --without-libpsl --without-brotli --without-zstd \
    --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche \
    --without-libssh2 --without-libssh --without-librtmp --without-libgsasl \
    --without-ca-bundle --without-ca-path --without-ca-fallback
  make -s -j"$JOBS" -C lib
  make -s -C lib install
  make -s -C include install
  make -s install-pkgconfigDATA
}

# Built as the static library it is (LIBARCHIVE_STATIC): without it, its
# functions are marked for export from a DLL, and a program linked with
# them would export them all.
build_libarchive() {
  autoreconf -fi >/dev/null 2>&1
  CPPFLAGS="-DLIBARCHIVE_STATIC" ./configure -q --host=$HOST --build="$BUILD" --prefix="$PREFIX" \
    --disable-shared --enable-static --disable-dependency-tracking \
    --disable-bsdtar --disable-bsdcat --disable-bsdcpio --disable-acl --disable-xattr \
    --with-zlib --without-bz2lib --without-libb2 --without-iconv --without-lz4 \
    --without-zstd --without-lzma --without-lzo2 --without-cng --without-mbedtls \
    --without-nettle --without-openssl --without-xml2 --without-expat
  make -s -j"$JOBS" libarchive.la
  make -s install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA
}

build_libsodium() {
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$HOST --build="$BUILD" --prefix="$PREFIX" \
    --disable-shared --enable-static --disable-dependency-tracking --disable-ssp
  make -s -j"$JOBS" -C src/libsodium
  make -s -C src/libsodium install
  make -s install-pkgconfigDATA
}

# The C library only: no C++ wrapper, Python bindings or plistutil. Its
# own header marks every function for export from a DLL on Windows, with no
# switch for a static build: that line is changed to mark nothing, so that a
# program linked with the library exports none of it.
build_libplist() {
  sed -i 's/^\( *#define PLIST_API\) __declspec( dllexport )$/\1/' src/plist.h
  if grep -q dllexport src/plist.h; then echo "windows-deps: libplist's export marks not found" >&2; return 1; fi
  autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$HOST --build="$BUILD" --prefix="$PREFIX" \
    --disable-shared --enable-static --disable-dependency-tracking --without-cython
  make -s -j"$JOBS" -C libcnary
  make -s -j"$JOBS" -C src libplist-2.0.la
  make -s -C src install-libLTLIBRARIES install-pkgconfigDATA \
    lib_LTLIBRARIES=libplist-2.0.la pkgconfig_DATA=libplist-2.0.pc
  make -s -C include install-nobase_includeHEADERS nobase_include_HEADERS=plist/plist.h
}

# The decoder and the dictionary it shares with the encoder, nothing else.
# Brotli's own CMake always defines shared and static targets: only the two
# static ones are built, and installed under the names Debian gives them
# (without "-static"), with the pkg-config files that CMake writes.
build_brotli() {
  cmake -S . -B qsp-build -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_RC_COMPILER="$WINDRES" -DCMAKE_BUILD_TYPE=Release -DBROTLI_DISABLE_TESTS=ON \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include
  cmake --build qsp-build -j"$JOBS" --target brotlicommon-static brotlidec-static
  mkdir -p "$PREFIX/include/brotli" "$PREFIX/lib/pkgconfig"
  cp c/include/brotli/decode.h c/include/brotli/port.h c/include/brotli/types.h "$PREFIX/include/brotli/"
  cp qsp-build/libbrotlicommon-static.a "$PREFIX/lib/libbrotlicommon.a"
  cp qsp-build/libbrotlidec-static.a "$PREFIX/lib/libbrotlidec.a"
  cp qsp-build/libbrotlicommon.pc qsp-build/libbrotlidec.pc "$PREFIX/lib/pkgconfig/"
}

# For the test programs only: the whole library in its one header, as its
# upstream ships it (Debian's binary package splits it into a shared
# library); plain HTTP, so nothing to build.
build_cpp_httplib() {
  mkdir -p "$PREFIX/include"
  cp httplib.h "$PREFIX/include/httplib.h"
}

# The prefix holds static libraries only, so its pkg-config files are made
# complete without --static: each field's private part joins the public one
# (libraries, required packages, and the defines that keep the headers from
# declaring DLL imports). They also find the prefix from their own place, so
# the prefix may be moved. Debian's static zlib is copied beside the others:
# in the MinGW root its import library would be found first (by ld without
# -static, and by CMake's find_library always), tying the program to a DLL.
finish_prefix() {
  local pc
  rm -f "$PREFIX"/lib/*.la
  cp "$SYSROOT/lib/libz.a" "$PREFIX/lib/libz.a"
  for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
    awk -v prefix="$PREFIX" '
      function field(line) { return substr(line, index(line, ":") + 1) }
      /^prefix=/ { print "prefix=${pcfiledir}/../.."; next }
      /^(Libs|Cflags|Requires)(\.private)?:/ {
        name = substr($0, 1, index($0, ":") - 1); sub(/\.private$/, "", name)
        if (!(name in value)) order[++n] = name
        value[name] = value[name] " " field($0)
        next
      }
      { gsub(prefix, "${prefix}"); print }
      END {
        value["Cflags"] = value["Cflags"] " " defines
        for (i = 1; i <= n; i++) {
          v = value[order[i]]; gsub(prefix, "${prefix}", v)
          # Each word once, at its last place (what a static link order needs).
          m = split(v, word, /[ \t]+/); v = ""
          for (j = 1; j <= m; j++) {
            if (word[j] == "") continue
            for (k = j + 1; k <= m && word[k] != word[j]; k++) {}
            if (k > m) v = v " " word[j]
          }
          sub(/^ /, "", v)
          if (v != "") print order[i] ": " v
        }
      }
    ' defines="$(case "${pc##*/}" in
                  libsodium.pc) echo -DSODIUM_STATIC ;;
                  libarchive.pc) echo -DLIBARCHIVE_STATIC ;;
                esac)" "$pc" >"$pc.new"
    mv "$pc.new" "$pc"
  done
}

# What decides whether the prefix can be reused: the source versions, the
# build recipe above and the cross tools' versions.
stamp() {
  local p
  for p in "${PACKAGES[@]}"; do echo "$p ${VERSION[$p]}"; done
  echo "recipe $( { declare -f cross_env build_curl build_libarchive build_libsodium build_libplist build_brotli \
      build_cpp_httplib finish_prefix
    dpkg-query -W -f='${Package} ${Version}\n' gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  } | sha256sum | cut -c1-16)"
}

# Where dpkg-source unpacks a package: NAME-UPSTREAMVERSION, without epoch
# or Debian revision.
source_dir() {
  local v="${BUILT[$1]#*:}"
  echo "$WORK/$1-${v%-*}"
}

# apt-get source of one package at one version, into the work folder.
fetch_source() {
  (cd "$WORK" && apt-get source -qq --only-source "$1=$2" 2>&1) |
    grep -v -e '^dpkg-source: info' -e 'unsandboxed as root' -e '^E: Failed to fetch' || true
  [ -d "$(source_dir "$1")" ]
}

# When the archive does not serve the files of the version its index names
# (a mirror lagging behind), the newest older version that it serves.
fetch_older_source() {
  local p="$1" v
  while read -r v; do
    dpkg --compare-versions "$v" lt "${VERSION[$p]}" || continue
    BUILT[$p]="$v"
    if fetch_source "$p" "$v"; then
      log "$p ${VERSION[$p]} could not be fetched: building $v"
      return 0
    fi
  done < <(apt-cache showsrc --only-source "$p" 2>/dev/null | awk '$1 == "Version:" { print $2 }' |
             sort -u | sort -r -V)
  BUILT[$p]="${VERSION[$p]}"
  return 1
}

# The libraries depend on none of each other: they are built side by
# side, so that one's configure script (a single process) overlaps the
# others' compiling.
build_all() {
  local start p t failed=()
  local -A pid
  start="$(now)"
  # Only a folder this script made (or an empty one) is ever emptied.
  if [ -d "$PREFIX" ] && [ ! -f "$PREFIX/.qsp-windows-deps" ] && [ -n "$(ls -A "$PREFIX")" ]; then
    echo "windows-deps: $PREFIX holds other files; give a new or empty folder" >&2
    exit 1
  fi
  rm -rf "$PREFIX" "$WORK"
  mkdir -p "$PREFIX" "$WORK"
  touch "$PREFIX/.qsp-windows-deps"
  # apt fetches as user _apt where it can: let it into the work folder.
  chmod 755 "$WORK"
  cross_env
  t="$(now)"
  local pins=()
  for p in "${PACKAGES[@]}"; do pins+=("$p=${VERSION[$p]}"); done
  # One call fetches them all; when one fails, apt unpacks none, so each
  # missing one is then fetched (or unpacked from what came) on its own.
  (cd "$WORK" && apt-get source -qq --only-source "${pins[@]}" 2>&1) |
    grep -v -e '^dpkg-source: info' -e 'unsandboxed as root' -e '^E: Failed to fetch' || true
  for p in "${PACKAGES[@]}"; do
    [ -d "$(source_dir "$p")" ] || fetch_source "$p" "${VERSION[$p]}" || fetch_older_source "$p" ||
      { echo "windows-deps: apt-get source $p failed" >&2; exit 1; }
  done
  log "sources fetched and unpacked with Debian's patches in $(took "$t")"
  for p in "${PACKAGES[@]}"; do
    (
      t="$(now)"
      cd "$(source_dir "$p")"
      "build_${p//-/_}" >"$WORK/$p.log" 2>&1
      log "$p ${BUILT[$p]}: built in $(took "$t")"
    ) &
    pid[$p]=$!
  done
  for p in "${PACKAGES[@]}"; do
    wait "${pid[$p]}" || failed+=("$p")
  done
  for p in "${failed[@]}"; do
    tail -n 40 "$WORK/$p.log" >&2
    echo "windows-deps: building $p failed (log: $WORK/$p.log)" >&2
  done
  [ ${#failed[@]} = 0 ] || exit 1
  finish_prefix
  {
    stamp
    for p in "${PACKAGES[@]}"; do
      [ "${BUILT[$p]}" = "${VERSION[$p]}" ] || echo "built $p ${BUILT[$p]}"
    done
  } >"$PREFIX/VERSIONS"
  rm -rf "$WORK"
  log "all libraries built in $(took "$start") with $JOBS jobs each, into $PREFIX"
}

# --- Consumers -------------------------------------------------------------------

pc() {
  PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:$SYSROOT/lib/pkgconfig" \
    PKG_CONFIG_SYSTEM_INCLUDE_PATH="$SYSROOT/include" PKG_CONFIG_SYSTEM_LIBRARY_PATH="$SYSROOT/lib" \
    pkg-config "$@" "${MODULES[@]}"
}
consumer_cflags() { pc --cflags; }
consumer_libs() { pc --libs; }

print_flags() {
  cat <<EOF
windows-deps: prefix $PREFIX
  pkg-config: PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig:$SYSROOT/lib/pkgconfig
              modules ${MODULES[*]} (complete without --static)
  compile:    $(consumer_cflags)
  link:       -static $(consumer_libs) ${SYSTEM_LIBS[*]}
              (-static: the C and C++ runtimes linked in too)
  CMake:      pkg_check_modules(... IMPORTED_TARGET <module>) for each module above
              with the prefix in CMAKE_FIND_ROOT_PATH
EOF
}

# A small HTTPS server on loopback for the check: answers every GET with a
# fixed text, writes its port to DIR/port, and stops by itself after 5 minutes.
https_server() {
  exec python3 - "$1" <<'PY'
import http.server, os, ssl, sys, threading
folder = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"windows-deps over tls\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(300, server.shutdown).start()
with open(os.path.join(folder, "port.new"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.new"), os.path.join(folder, "port"))
server.serve_forever()
PY
}

# libcurl must not use winpthreads (see build_curl): none of the functions
# that libwinpthread defines (static or imported from its DLL) may be among
# those libcurl.a leaves to others. Whether its resolver runs on threads of
# its own, the check program asks libcurl itself (CURL_VERSION_ASYNCHDNS).
check_curl_threads() {
  local winpthread lib used
  winpthread=()
  for lib in libwinpthread.a libwinpthread.dll.a; do
    lib="$($CC -print-file-name=$lib)"
    [ ! -f "$lib" ] || winpthread+=("$lib")
  done
  if [ ${#winpthread[@]} = 0 ]; then
    echo "windows-deps: libwinpthread of $CC not found" >&2
    return 1
  fi
  used="$(comm -12 \
    <("$HOST-nm" -g --defined-only "${winpthread[@]}" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBRWVI]$/ { print $3 }' | sort -u) \
    <("$HOST-nm" -u "$PREFIX/lib/libcurl.a" 2>/dev/null | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u))"
  if [ -n "$used" ]; then
    echo "windows-deps: libcurl refers to winpthreads: $(paste -sd ' ' <<<"$used")" >&2
    return 1
  fi
}

# A small program calling each library, cross-built and run under wine in a
# prefix of its own, against a local HTTPS server; its folder is kept when the
# check fails.
run_check() (
  local out t wine wineserver server="" name port
  t="$(now)"
  out="$(mktemp -d "${TMPDIR:-/tmp}/qsp-windows-deps-check.XXXXXX")"
  wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
  wineserver="$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)"
  # shellcheck disable=SC2317
  finish() {
    local status=$?
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    [ ! -d "$out/wineprefix" ] || "$wineserver" -k >/dev/null 2>&1 || true
    if [ $status = 0 ]; then
      rm -rf "$out"
      log "check passed in $(took "$t")"
    else
      echo "windows-deps: check failed ($status); program and wine prefix kept in $out" >&2
    fi
  }
  trap finish EXIT
  check_curl_threads
  # shellcheck disable=SC2046
  $CC -std=c11 -O1 -Wall -Wextra -Werror $(consumer_cflags) \
    "$REPO/tests/windows-deps/deps_smoke.c" -o "$out/deps_smoke.exe" \
    -static $(consumer_libs) "${SYSTEM_LIBS[@]}"
  if "$HOST-objdump" -p "$out/deps_smoke.exe" | grep -i 'DLL Name' |
      grep -v -i -E '(kernel32|msvcrt|ws2_32|crypt32|secur32|bcrypt|advapi32|user32|iphlpapi|normaliz|wldap32)\.dll'; then
    echo "windows-deps: the check program needs a DLL beyond Windows' own" >&2
    exit 1
  fi

  # The server's certificate names "localhost": Schannel's check of a CA
  # file given to libcurl compares DNS names only, not IP addresses.
  for name in server other; do
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$name" \
      -addext "subjectAltName=DNS:localhost" \
      -keyout "$out/$name.key" -out "$out/$name.pem" 2>/dev/null
  done
  https_server "$out" >"$out/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -f "$out/port" ] && break; sleep 0.1; done
  port="$(cat "$out/port")"

  export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d"
  export HOME="$out/home" XDG_RUNTIME_DIR="$out/runtime" TMPDIR="$out/tmp"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$WINEPREFIX"
  chmod 700 "$XDG_RUNTIME_DIR"
  "$wineserver" -p >/dev/null 2>&1
  "$wine" wineboot >/dev/null 2>&1 || true
  "$wine" "$out/deps_smoke.exe" "https://localhost:$port/" \
    "Z:${out//\//\\}\\server.pem" "Z:${out//\//\\}\\other.pem" </dev/null
)

# --- Main ------------------------------------------------------------------------

if [ $FLAGS_ONLY = 1 ]; then
  [ -f "$PREFIX/VERSIONS" ] || { echo "windows-deps: nothing built in $PREFIX" >&2; exit 1; }
  print_flags
  exit 0
fi

t="$(now)"
resolve_versions
ensure_tools
log "apt steps took $(took "$t")"
mkdir -p "$(dirname "$PREFIX")"
exec 9>"$PREFIX.lock"
flock 9
if [ $FORCE = 0 ] && [ -f "$PREFIX/VERSIONS" ] && [ "$(grep -v '^built ' "$PREFIX/VERSIONS")" = "$(stamp)" ]; then
  log "reusing $PREFIX ($(awk '$1 == "built" { built[$2] = $3; next }
    $1 != "recipe" { name[++n] = $1; version[n] = $2 }
    END { for (i = 1; i <= n; i++) printf "%s%s %s%s", (i > 1 ? ", " : ""), name[i], version[i],
                                           (name[i] in built ? " (built from " built[name[i]] ")" : "") }' \
    "$PREFIX/VERSIONS"))"
else
  build_all
fi
print_flags
if [ $CHECK = 1 ]; then
  run_check
fi
