# Shared set-up for the example and the tests; sourced, not run.
#
#   vexa_setup [release|test|sanitize]
#
# Finds a CPython 3.13, makes a virtual environment, installs the build tools and
# every dependency (the telemetry extra and the test tools included) at the exact
# releases of constraints.txt, builds and installs the extension (release: as it
# ships; test: with the toolkit's test module vexa_core._testing; sanitize: a test
# build in debug mode under AddressSanitizer and UBSan), and makes sure PostgreSQL
# (127.0.0.1:5432) and Redis (127.0.0.1:6379) are running, installing them from
# Debian's packages when they are missing.

VEXA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

vexa_log() { printf '\033[1m[vexa]\033[0m %s\n' "$*" >&2; }

# pip, quietly: this machine's pip configuration names index folders that may not
# exist, and pip warns about each of them.
vexa_pip() {
    "$VEXA_PYTHON" -m pip "$@" -q --disable-pip-version-check 2> >(grep -v "^WARNING: Location '" >&2)
}

# pip, showing its progress: the packages it fetches and installs, and the build's
# steps (scikit-build-core's "***" lines and the compiler's "[n/N]" lines). The
# whole output goes to the log file named first; when pip fails, its errors and
# its end are shown.
#
#   vexa_pip_progress LOG pip-arguments...
vexa_pip_progress() {
    local log="$1"
    shift
    mkdir -p "$(dirname "$log")"
    "$VEXA_PYTHON" -m pip "$@" -v --disable-pip-version-check 2>&1 | tee "$log" \
        | grep --line-buffered -E '^(Collecting|Downloading|Installing collected|Successfully installed|ERROR)|^ *\*\*\* |^ *\[[0-9]+/[0-9]+\] ' \
        | sed -u -E 's/^ +//; s|Building CXX object CMakeFiles/vexa_core.dir/src/(.*)\.o$|compiling \1|;
                    s|Linking CXX shared module .*|linking the module (a release build optimises it whole here: a long step)|; s/^/  /' >&2
    local status="${PIPESTATUS[0]}"
    if [ "$status" != 0 ]; then
        grep -E -m 20 'error:|FAILED:' "$log" >&2
        tail -n 30 "$log" >&2
        vexa_log "pip failed (exit $status); its whole output is in $log"
    fi
    return "$status"
}

vexa_find_python() {
    local candidate
    for candidate in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
        "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
        if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
            command -v "$candidate" 2>/dev/null || echo "$candidate"
            return 0
        fi
    done
    vexa_log "no CPython 3.13 found (looked for python3.13 and pyenv's 3.13)"
    return 1
}

vexa_as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

vexa_apt_install() {
    vexa_log "installing $* from Debian's packages"
    vexa_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    vexa_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

vexa_port_open() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

vexa_wait_port() {
    local i
    for i in $(seq 1 60); do
        vexa_port_open "$1" && return 0
        sleep 0.5
    done
    vexa_log "nothing answers on 127.0.0.1:$1"
    return 1
}

vexa_ensure_postgres() {
    vexa_port_open 5432 && return 0
    if ! command -v pg_ctlcluster >/dev/null 2>&1; then
        vexa_apt_install postgresql
        # Tests connect over TCP as postgres without a password.
        local hba
        for hba in /etc/postgresql/*/main/pg_hba.conf; do
            vexa_as_root sed -i '1i host all all 127.0.0.1/32 trust\nhost all all ::1/128 trust' "$hba"
        done
    fi
    vexa_log "starting PostgreSQL"
    vexa_as_root pg_ctlcluster --skip-systemctl-redirect "$(ls /etc/postgresql | sort -V | tail -n 1)" main start
    vexa_wait_port 5432
}

vexa_ensure_redis() {
    vexa_port_open 6379 && return 0
    command -v redis-server >/dev/null 2>&1 || vexa_apt_install redis-server
    vexa_log "starting Redis"
    vexa_as_root mkdir -p /var/lib/redis /var/log/redis
    vexa_as_root redis-server --daemonize yes --bind 127.0.0.1 -::1 --port 6379 --save "" --appendonly no \
        --dir /var/lib/redis --logfile /var/log/redis/ci.log
    vexa_wait_port 6379
}

# vexa_setup [release|test|sanitize]: leaves the environment's python in $VEXA_PYTHON.
vexa_setup() {
    local flavour="${1:-release}" python venv
    python="$(vexa_find_python)" || return 1
    if [ "$flavour" = sanitize ]; then venv="$VEXA_ROOT/.venv-sanitize"; else venv="$VEXA_ROOT/.venv"; fi
    if ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
        vexa_log "creating $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv" || return 1
    fi
    VEXA_PYTHON="$venv/bin/python"
    local constraints="$VEXA_ROOT/constraints.txt"
    # The build requirements (which hold the runtime dependencies: the build imports
    # the module to write its type stubs), installed first since the build below
    # runs in this environment.
    local requires
    requires="$("$VEXA_PYTHON" -c 'import sys, tomllib; print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' "$VEXA_ROOT/pyproject.toml")" || return 1
    vexa_pip install ninja -r /dev/stdin -c "$constraints" <<<"$requires" || return 1
    # The release and test builds share a build directory, so the test module is
    # always named: on or off, whatever the directory was configured with last.
    # The builds that CI runs (test, sanitize) fail on any compiler warning; the
    # release build leaves that as the directory has it, so that going from one to
    # the other compiles nothing again, and a first release build on a newer
    # compiler is not stopped by a warning that compiler adds.
    local build=()
    case "$flavour" in
        release) build=(-C cmake.define.VEXA_TESTING=OFF) ;;
        test) build=(-C cmake.define.VEXA_TESTING=ON -C cmake.define.VEXA_WERROR=ON) ;;
        sanitize) build=(-C cmake.build-type=Debug -C cmake.define.VEXA_SANITIZE=ON -C cmake.define.VEXA_TESTING=ON
                         -C cmake.define.VEXA_WERROR=ON) ;;
        *) vexa_log "unknown build: $flavour (release, test or sanitize)"; return 1 ;;
    esac
    vexa_log "building and installing vexa_core ($flavour): a first build takes a few minutes, later ones only what changed"
    (cd "$VEXA_ROOT" && vexa_pip_progress "build/pip-$flavour.log" install --no-build-isolation "${build[@]}" ".[test,telemetry]" -c "$constraints") || return 1
    vexa_ensure_postgres || return 1
    vexa_ensure_redis || return 1
}
