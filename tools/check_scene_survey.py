#!/usr/bin/env python3
"""Checks what the scene survey made of a scene whose rooms the OBJ file names in comment lines
("# room NAME min X Y Z max X Y Z", as tools/generate_survey_scene.py writes them): the picture exists
and is an SVG drawing, and the fitted room the report prints matches the box of the room the listener
stands in, its dimensions and centre within 5 % of that box's size.

Usage: check_scene_survey.py SCENE.obj REPORT.txt PICTURE.svg
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

TOLERANCE = 0.05
NUMBER = r"(-?[0-9.]+)"
TRIPLE = rf"\({NUMBER}, {NUMBER}, {NUMBER}\)"


def rooms_of(scene_path):
    pattern = re.compile(rf"^# room (\S+) min {NUMBER} {NUMBER} {NUMBER} max {NUMBER} {NUMBER} {NUMBER}\s*$")
    rooms = {}
    with open(scene_path) as scene:
        for line in scene:
            match = pattern.match(line)
            if match:
                values = [float(v) for v in match.groups()[1:]]
                rooms[match.group(1)] = (values[:3], values[3:])
    return rooms


def triple(report, label):
    match = re.search(label + r".*?" + TRIPLE, report)
    if not match:
        sys.exit(f"the report has no '{label}' line")
    return [float(v) for v in match.groups()]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    scene_path, report_path, picture_path = sys.argv[1:]
    picture = ElementTree.parse(picture_path).getroot()
    if not picture.tag.endswith("svg") or not list(picture.iter("{http://www.w3.org/2000/svg}polygon")):
        sys.exit(f"{picture_path}: not an SVG drawing of the scene")

    with open(report_path) as file:
        report = file.read()
    listener = triple(report, "Listener at")
    centre = triple(report, "Fitted room: centre")
    dimensions = triple(report, "dimensions")
    rooms = rooms_of(scene_path)
    around = [name for name, (low, high) in rooms.items() if all(low[i] < listener[i] < high[i] for i in range(3))]
    if len(around) != 1:
        sys.exit(f"the listener at {listener} stands in {len(around)} of the rooms {sorted(rooms)}, not one")
    low, high = rooms[around[0]]
    failures = []
    for axis, name in enumerate("xyz"):
        size = high[axis] - low[axis]
        expected_centre = 0.5 * (low[axis] + high[axis])
        if abs(dimensions[axis] - size) > TOLERANCE * size:
            failures.append(f"{name} dimension {dimensions[axis]:.3f} m, the room's is {size:.3f} m")
        if abs(centre[axis] - expected_centre) > TOLERANCE * size:
            failures.append(f"{name} centre {centre[axis]:.3f} m, the room's is {expected_centre:.3f} m")
    if failures:
        sys.exit(f"fitted room against room '{around[0]}': " + "; ".join(failures))
    print(f"fitted room {dimensions} m at {centre} matches room '{around[0]}' within {TOLERANCE:.0%}; "
          f"{picture_path} drawn")


if __name__ == "__main__":
    main()
