"""The layers of the core: a subsystem under src/ includes its own headers and those of lower layers only."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
INCLUDE = re.compile(r'\s*#\s*include\s*["<]([^/">]+)/')


def declared_layers():
    """The layer order written once, lowest first, in CMakeLists.txt."""
    match = re.search(r"^set\(CORVALITH_LAYERS\s([^)]*)\)", (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE)
    assert match, "CMakeLists.txt declares no CORVALITH_LAYERS"
    return match.group(1).split()


def upward_includes(src, layers):
    """Every include under `src` of a subsystem above the including file's own, as "file:line: text"."""
    rank = {name: i for i, name in enumerate(layers)}
    found = []
    for path in sorted(p for p in src.rglob("*") if p.is_file() and len(p.relative_to(src).parts) > 1):
        own = rank.get(path.relative_to(src).parts[0], len(layers))  # an undeclared one fails the test above
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if match and rank.get(match.group(1), -1) > own:
                found.append(f"{path.relative_to(src)}:{number}: {line.strip()}")
    return found


def test_every_subsystem_has_one_place_in_the_order():
    layers = declared_layers()
    assert len(set(layers)) == len(layers)
    subsystems = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    assert subsystems <= set(layers), f"not in CORVALITH_LAYERS: {sorted(subsystems - set(layers))}"


def test_no_subsystem_includes_a_higher_one():
    found = upward_includes(ROOT / "src", declared_layers())
    assert not found, "includes of a higher layer:\n" + "\n".join(found)


@pytest.mark.parametrize(("included", "upward"), [
    pytest.param('#include "states/other.h"', False, id="own"),
    pytest.param('#include "runtime/config.h"', False, id="lower"),
    pytest.param('#include <fmt/format.h>', False, id="third-party"),
    pytest.param('#include "backends/slos.h"', True, id="higher"),
    pytest.param('  #  include <simulators/x.h>', True, id="higher-spaced-angle"),
])
def test_the_check_reports_exactly_the_upward_includes(tmp_path, included, upward):
    (tmp_path / "states").mkdir()
    (tmp_path / "states" / "kind.h").write_text(f"#pragma once\n{included}\n")
    expected = [f"states/kind.h:2: {included.strip()}"] if upward else []
    assert upward_includes(tmp_path, ["runtime", "states", "backends", "simulators"]) == expected
