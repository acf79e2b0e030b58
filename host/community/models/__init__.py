"""Model-side helpers of the host platform."""
