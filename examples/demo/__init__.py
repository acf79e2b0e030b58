"""The velorin demo: a small host service that drives velorin's roads end to end on
embedded defaults (in-process Redis and vector store, loopback HTTP services,
scripted chat models). Run it with ``make demo`` (``python -m demo`` with
``examples/`` on the path); ``python -m demo --help`` lists its options.

The modules here are the host's side of the work, split by road:
``addresses`` checks the service addresses set in the environment before anything
is written, ``platform_services`` starts the services and writes the platform's records, ``ingest`` takes
the sample documents through the document road, ``ask`` takes questions through the
question road, ``data_roads`` answers over the SQLite database and the metric
service, and ``console`` prints it all.
"""
