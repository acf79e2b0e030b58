"""velorin: native building blocks for the host's question-answering pipelines."""
from importlib.metadata import version as _installed_version

# The host platform ships sibling modules of this package (models, prompts, utils)
# from its own tree; let them join the package.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

# The release installed, as pyproject.toml gives it.
__version__ = _installed_version(__name__)
