"""The `vortan` command line: winding-number fields of mesh and point-cloud files.

A small layer over the extension module `vortan_module`: it reads files, lays out query
points, runs the queries in fixed-size chunks on the device and writes arrays, pictures
and diagnoses. `python -m vortan --help` lists the subcommands.
"""
