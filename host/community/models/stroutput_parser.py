"""The host's output parser: a chat model's message as its plain reply text."""
from langchain_core.output_parsers import StrOutputParser


class zelStrOutputParser(StrOutputParser):
    """Turns a chat model's message (or message chunks) into the reply text."""
