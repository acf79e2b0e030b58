"""The host's retriever classes: vector-store retrieval and recommendation, external
knowledge (``zel``) and web-search tools (``search_tool_retriever``)."""
