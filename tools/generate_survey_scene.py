#!/usr/bin/env python3
"""Writes the small flat that the scene survey is shown on: three rooms with closed doors (a living room,
a kitchen beside it, a bedroom behind it), a sofa and a kitchen counter, as a Wavefront OBJ file.

Engine frame: metres, +x left, +y up, +z front. Every room is a box whose triangles face into it (their
vertices run counter-clockwise seen from inside), split into walls, floor and ceiling groups so that each
can take a material of its own; the furniture faces out, as solid objects do. Walls between rooms are
0.2 m thick: each room has its own face of them. A comment line per room gives its box, for the check that
the survey's fitted room matches the room the listener stands in:

    # room NAME min X Y Z max X Y Z

Usage: generate_survey_scene.py [--flip ROOM] [output.obj]   (default examples/scene_survey/flat.obj)
  --flip ROOM winds that room's triangles the wrong way (facing out), as an exporter that flipped them would.
"""

import argparse
import pathlib

HEIGHT = 2.7
WALL = 0.2
ROOMS = [
    # name, (min x, min z), (max x, max z)
    ("living", (-3.0, -2.5), (3.0, 2.5)),
    ("kitchen", (3.0 + WALL, -2.5), (7.0 + WALL, 2.5)),
    ("bedroom", (-3.0, 2.5 + WALL), (1.0, 6.5 + WALL)),
]
FURNITURE = [
    # name, min corner, max corner
    ("sofa", (-2.6, 0.0, 0.9), (-0.4, 0.8, 1.9)),
    ("counter", (6.5, 0.0, -2.3), (7.1, 0.9, 1.5)),
]


def box_faces(low, high):
    """The six faces of a box, each a quad whose corners run counter-clockwise seen from outside, keyed
    by the part of a room they are: walls (the four sides), floor (-y) and ceiling (+y)."""
    (x0, y0, z0), (x1, y1, z1) = low, high

    def corner(i, j, k):
        return ((x0, x1)[i], (y0, y1)[j], (z0, z1)[k])

    return [
        ("walls", [corner(1, 0, 0), corner(1, 1, 0), corner(1, 1, 1), corner(1, 0, 1)]),  # +x
        ("walls", [corner(0, 0, 0), corner(0, 0, 1), corner(0, 1, 1), corner(0, 1, 0)]),  # -x
        ("ceiling", [corner(0, 1, 0), corner(0, 1, 1), corner(1, 1, 1), corner(1, 1, 0)]),  # +y
        ("floor", [corner(0, 0, 0), corner(1, 0, 0), corner(1, 0, 1), corner(0, 0, 1)]),  # -y
        ("walls", [corner(0, 0, 1), corner(1, 0, 1), corner(1, 1, 1), corner(0, 1, 1)]),  # +z
        ("walls", [corner(0, 0, 0), corner(0, 1, 0), corner(1, 1, 0), corner(1, 0, 0)]),  # -z
    ]


class ObjWriter:
    def __init__(self):
        self.lines = ["# A flat of three rooms for the scene survey, written by tools/generate_survey_scene.py."]
        self.vertex_count = 0

    def group(self, name, quads, facing_in):
        self.lines.append(f"g {name}")
        for quad in quads:
            for x, y, z in quad:
                self.lines.append(f"v {x:g} {y:g} {z:g}")
            first = self.vertex_count + 1
            self.vertex_count += 4
            corners = [first, first + 1, first + 2, first + 3]
            if facing_in:
                corners.reverse()
            self.lines.append("f " + " ".join(str(c) for c in corners))


def main():
    parser = argparse.ArgumentParser(description="Writes the scene survey's flat of three rooms.")
    parser.add_argument("--flip", choices=[room[0] for room in ROOMS], help="a room to wind the wrong way")
    parser.add_argument("output", nargs="?", default="examples/scene_survey/flat.obj")
    arguments = parser.parse_args()
    path = pathlib.Path(arguments.output)
    writer = ObjWriter()
    for name, (x0, z0), (x1, z1) in ROOMS:
        low, high = (x0, 0.0, z0), (x1, HEIGHT, z1)
        writer.lines.append(f"# room {name} min {x0:g} 0 {z0:g} max {x1:g} {HEIGHT:g} {z1:g}")
        faces = box_faces(low, high)
        for part in ("walls", "floor", "ceiling"):
            writer.group(f"{name}_{part}", [quad for kind, quad in faces if kind == part],
                         facing_in=name != arguments.flip)
    for name, low, high in FURNITURE:
        writer.group(name, [quad for _, quad in box_faces(low, high)], facing_in=False)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(writer.lines) + "\n")


if __name__ == "__main__":
    main()
