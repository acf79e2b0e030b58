"""Stand-in for the host package module velorin.prompts (filled by later work)."""
