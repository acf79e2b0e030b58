"""The host's document loaders: small readers of PDF, Word, PowerPoint, Excel, CSV
and image files, each built with ``file_path`` and loaded with ``load()``.

Importing this package also prepares the partitioning library that LangChain's
spreadsheet and e-mail loaders use: it finds the shipped language models, downloads
nothing and reports no usage (each setting only where the environment sets none).
"""
import os

os.environ.setdefault("AUTO_DOWNLOAD_NLTK", "false")
os.environ.setdefault("SCARF_NO_ANALYTICS", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")

from community.feedwell.language import register_language_models  # noqa: E402

register_language_models()

from community.feedwell.images import TessaroImageLoader  # noqa: E402
from community.feedwell.pdf import MorvikPdfLoader, TessaroGeneralPDFLoader, TessaroPDFLoader  # noqa: E402
from community.feedwell.sheets import TessaroCSVLoader, TessaroXlsxLoader  # noqa: E402
from community.feedwell.slides import TessaroPPTLoader, TessaroPPTLoaderEntiro, TessaroPPTMixedLoader  # noqa: E402
from community.feedwell.word import TessaroDocLoader, TessaroDocMixedLoader, TessaroDocxLoader  # noqa: E402

__all__ = [
    "TessaroGeneralPDFLoader",
    "TessaroPDFLoader",
    "MorvikPdfLoader",
    "TessaroDocLoader",
    "TessaroDocxLoader",
    "TessaroDocMixedLoader",
    "TessaroPPTLoader",
    "TessaroPPTLoaderEntiro",
    "TessaroPPTMixedLoader",
    "TessaroXlsxLoader",
    "TessaroCSVLoader",
    "TessaroImageLoader",
]
