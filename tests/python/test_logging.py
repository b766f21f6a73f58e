import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import corvalith as cz

L = cz.logging
TIME = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]"
ALREADY = "initialize was already called before, ignoring this call"


def run_python(script, *args, env_level=None):
    """Runs a script in a fresh interpreter (logging state is process-wide) and returns its C-level stdout."""
    env = {k: v for k, v in os.environ.items() if k != "SPDLOG_LEVEL"}
    if env_level is not None:
        env["SPDLOG_LEVEL"] = env_level
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---- the Python class, its enumerations and argument checks (no initialisation needed) ----

@pytest.mark.parametrize(("enum", "members"), [
    pytest.param(L.level, [("debug", 1), ("info", 2), ("warn", 3), ("err", 4), ("critical", 5), ("off", 6)],
                 id="level"),
    pytest.param(L.channel, [("general", 0), ("resources", 1), ("user", 2)], id="channel"),
])
def test_enumeration_members(enum, members):
    assert [(name, member.value) for name, member in enum.__members__.items()] == members
    assert not any(isinstance(getattr(L, name, None), enum) for name, _ in members)  # not exported into the class
    assert not hasattr(enum, "error")


@pytest.mark.parametrize(("call", "error", "message"), [
    pytest.param(lambda: L(), TypeError, "No constructor defined", id="no-instances"),
    pytest.param(lambda: L.set_level(2), TypeError, "incompatible function arguments", id="int-level"),
    pytest.param(lambda: L.set_level(L.level.info, 1), TypeError, "incompatible function arguments", id="int-channel"),
    pytest.param(lambda: L.info("x", 2), TypeError, "incompatible function arguments", id="int-channel-message"),
    pytest.param(lambda: L.initialize("", 2), TypeError, "incompatible function arguments", id="int-initial-level"),
    pytest.param(lambda: L.initialize(b"x.log"), TypeError, "incompatible function arguments", id="bytes-path"),
    pytest.param(lambda: L.info(3), TypeError, "incompatible function arguments", id="int-message"),
    pytest.param(lambda: L.info("x", L.channel(7)), ValueError, "Invalid log channel: 7", id="channel-out-of-range"),
    pytest.param(lambda: L.set_level(L.level.info, L.channel(-1)), ValueError, "Invalid log channel: -1",
                 id="set-level-channel-out-of-range"),
    pytest.param(lambda: L.set_level(L.level(9)), ValueError, "Invalid log level: 9", id="level-out-of-range"),
])
def test_rejected_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_signatures_show_enumerations_and_defaults():
    assert L.initialize.__doc__.startswith(
        "initialize(log_filepath: str = '', initial_level: corvalith.logging.level = <level.info: 2>) -> None\n\n"
        "This method must be called prior to any use of the class")
    assert "set_level(level: corvalith.logging.level, channel: corvalith.logging.channel = <channel.general: 0>)" \
        in L.set_level.__doc__
    assert L.set_level(L.level(2)) is None  # a member built from an int is accepted


# ---- one process walks through the whole life of the loggers; each row checks its own output ----

SCENARIO = [
    pytest.param("L.info('early'); L.set_level(L.level.debug); L.enable_console(); L.enable_file();"
                 "L.disable_console(); L.disable_file(); L.critical('early', L.channel.user)",
                 [], [], id="before-initialize-nothing"),
    pytest.param("L.initialize(PATH)", [], [], id="initialize"),
    pytest.param("L.critical('muted', L.channel.user)", [], [], id="outputs-off-after-initialize"),
    pytest.param("L.enable_console(); L.warn('x', L.channel.user)", ["[warning] x"], [], id="console-line"),
    pytest.param("L.info('{} and {}'); L.info(message='{0:d} {', channel=L.channel.resources)",
                 ["[info] {} and {}", "[info] {0:d} {"], [], id="braces-verbatim"),
    pytest.param("L.debug('hidden'); L.debug('hidden', L.channel.user)", [], [], id="default-level-info"),
    pytest.param("L.set_level(L.level.debug); L.debug('g'); L.debug('r', L.channel.resources);"
                 "L.debug('u', L.channel.user)", ["[debug] g"], [], id="set-level-one-channel"),
    pytest.param("L.enable_file(); L.error('g'); L.error('r', L.channel.resources); L.error('u', L.channel.user)",
                 ["[error] g", "[error] r", "[error] u"], [" [E] g", "R[E] r", "U[E] u"], id="channel-letters"),
    pytest.param("L.debug('d'); L.info('i'); L.warn('w', channel=L.channel.user); L.critical(b'c')",
                 ["[debug] d", "[info] i", "[warning] w", "[critical] c"], [" [D] d", " [I] i", "U[W] w", " [C] c"],
                 id="level-names-and-letters"),
    pytest.param("L.set_level(L.level.off, L.channel.user); L.critical('s', L.channel.user)", [], [],
                 id="channel-off"),
    pytest.param("L.initialize(OTHER, L.level.debug); L.debug('r', L.channel.resources)",
                 [f"[error] {ALREADY}"], [f" [E] {ALREADY}"], id="second-initialize-ignored"),
    pytest.param("L.disable_console(); L.info('file only')", [], [" [I] file only"], id="disable-console"),
    pytest.param("L.disable_file(); L.info('nowhere')", [], [], id="disable-file"),
]

SCENARIO_SCRIPT = """
    import json, os, sys
    import corvalith as cz
    L = cz.logging
    PATH, OTHER = sys.argv[1], sys.argv[2]
    state = []
    for step_id, code in json.loads(sys.argv[3]):
        os.write(1, f"@@ {step_id}\\n".encode())
        exec(code)
        state.append([os.path.exists(PATH), os.path.getsize(PATH) if os.path.exists(PATH) else 0,
                      os.path.exists(OTHER)])
    os.write(1, ("@@ state " + json.dumps(state) + "\\n").encode())
"""


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    directory = tmp_path_factory.mktemp("logging")
    path, other = directory / "corvalith.log", directory / "other.log"
    steps = [(p.id, p.values[0]) for p in SCENARIO]
    stdout = run_python(SCENARIO_SCRIPT, path, other, json.dumps(steps))
    sections = re.split(r"^@@ ", stdout, flags=re.M)[1:]
    state = json.loads(sections[-1].removeprefix("state "))
    file_text = path.read_bytes().decode()
    results, start = {}, 0
    for (step_id, _), section, (_, size, _) in zip(steps, sections, state):
        console = section.splitlines()[1:]
        results[step_id] = (console, file_text[start:size].splitlines())
        start = size
    return results, dict(zip([s for s, _ in steps], state))


@pytest.mark.parametrize(("code", "console", "file_lines"), SCENARIO)
def test_scenario_step(request, scenario, code, console, file_lines):
    got_console, got_file = scenario[0][request.node.callspec.id]
    assert got_console == console
    assert len(got_file) == len(file_lines), got_file
    for line, suffix in zip(got_file, file_lines):
        assert re.fullmatch(TIME + re.escape(suffix), line), line


def test_file_created_at_initialize_and_second_path_ignored(scenario):
    state = scenario[1]
    assert state["before-initialize-nothing"] == [False, 0, False]
    assert state["initialize"] == [True, 0, False]  # exists at once, empty while file output is off
    assert not any(other for _, _, other in state.values())


# ---- a failed initialize publishes nothing, reports its error, and a corrected retry works ----

def test_failed_initialize_can_be_retried(tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("")
    good = tmp_path / "good.log"
    stdout = run_python("""
        import sys
        import corvalith as cz
        L = cz.logging
        blocked, good = sys.argv[1], sys.argv[2]
        for path, error, text in [("a\\0b.log", ValueError, "Log file path contains a NUL character"),
                                  (blocked, RuntimeError, "Failed opening file " + blocked)]:
            try:
                L.initialize(path)
            except error as e:
                assert text in str(e), e
            else:
                raise SystemExit("initialize did not fail for " + repr(path))
            L.enable_console()
            L.critical("lost")
        L.initialize(good)
        L.enable_console(); L.enable_file()
        L.info("after retry", L.channel.resources)
    """, blocker / "x.log", good)
    assert stdout.splitlines() == ["[info] after retry"]
    assert re.fullmatch(TIME + re.escape("R[I] after retry\n"), good.read_text())


# ---- the starting level of each channel: initial_level, then SPDLOG_LEVEL ----

LEVELS = ["debug", "info", "warn", "error", "critical"]
LEVEL_SCRIPT = """
    import sys
    import corvalith as cz
    L = cz.logging
    L.initialize(initial_level=getattr(L.level, sys.argv[1]))
    L.enable_console(); L.enable_file()  # no file sink: enable_file does nothing
    for channel in ("general", "resources", "user"):
        for level in ("debug", "info", "warn", "error", "critical"):
            getattr(L, level)(channel, getattr(L.channel, channel))
"""


@pytest.mark.parametrize(("env_level", "initial_level", "lowest"), [
    pytest.param(None, "info", {"general": "info", "resources": "info", "user": "info"}, id="default"),
    pytest.param(None, "warn", {"general": "warn", "resources": "warn", "user": "warn"}, id="initial-level"),
    pytest.param("", "warn", {"general": "warn", "resources": "warn", "user": "warn"}, id="empty-env-ignored"),
    pytest.param("debug", "warn", {"general": "debug", "resources": "debug", "user": "debug"}, id="env-bare-level"),
    pytest.param("User=debug,Resources=ERR", "warn", {"general": "warn", "resources": "error", "user": "debug"},
                 id="env-per-channel"),
    pytest.param("Resources=loud,User=off", "info", {"general": "info", "resources": "info", "user": None},
                 id="env-unknown-level-skipped"),
])
def test_starting_levels(env_level, initial_level, lowest):
    names = {"debug": "debug", "info": "info", "warn": "warning", "error": "error", "critical": "critical"}
    expected = [f"[{names[level]}] {channel}" for channel, low in lowest.items() if low is not None
                for level in LEVELS[LEVELS.index(low):]]
    assert run_python(LEVEL_SCRIPT, initial_level, env_level=env_level).splitlines() == expected


def test_log_file_path_with_bytes_that_are_not_utf8(tmp_path):
    # Python reads such a file name back with lone surrogates; the log goes to that very file.
    path = os.path.join(os.fsdecode(bytes(tmp_path)), os.fsdecode(b"log-\xff.txt"))
    run_python("""
        import sys
        import corvalith as cz
        cz.logging.initialize(sys.argv[1])
        cz.logging.enable_file()
        cz.logging.info("kept")
    """, path)
    assert re.fullmatch(TIME + re.escape(" [I] kept\n"), open(path).read())
