"""Stand-in for the host package module velorin.models (filled by later work)."""
