"""Configuration of the host's answer chains."""
