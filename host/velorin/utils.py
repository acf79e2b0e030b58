"""Stand-in for the host package module velorin.utils (filled by later work)."""
