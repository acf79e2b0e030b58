"""What the reader sees: one section per road, progress bars while documents are
stored, the answer as it streams, then what the final record holds."""
from __future__ import annotations

import re
from contextlib import contextmanager
from typing import Iterator, Optional

from rich.console import Console
from rich.markup import escape
from rich.padding import Padding
from rich.syntax import Syntax
from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn
from rich.table import Table
from rich.text import Text

from community.models.scripted_chat import NO_ANSWER
from demo import settings
from demo.ask import Answer
from demo.data_roads import MetricAnswer, SqlAnswer
from demo.ingest import STEPS, StoredDocument, StoreTotals

CITATION = re.compile(r"<sup>(\d+)</sup>")
SCRIPTED_MODELS = ("chat models: scripted, not a language model: the answer model repeats the retrieved passages' "
                   "sentences that share the most words with the question, each cited [n] as its source n; when no "
                   f"sentence shares enough words it answers the platform's no-answer phrase \"{NO_ANSWER}\" "
                   "(the known information cannot answer the question)")
PREVIEW = 90  # characters of a source's text shown
LABEL_WIDTH = 10
INDENT = 2 + LABEL_WIDTH + 1  # where a labelled line's text starts


def _ms(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms"


def _preview(text: str) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= PREVIEW else flat[:PREVIEW - 1] + "…"


class Report:
    def __init__(self, console: Optional[Console] = None) -> None:
        self.console = console or Console(highlight=False)
        self._column = 0  # the cursor's column while an answer streams

    # --- set-up ------------------------------------------------------------------------

    def header(self, addresses: dict[str, str], seeded: dict[str, list[str]]) -> None:
        self.console.rule("[bold]velorin demo[/]: a host service driving velorin")
        services = Table.grid(padding=(0, 2))
        for name, address in addresses.items():
            services.add_row(f"[dim]{name}[/]", escape(str(address)))
        self.console.print(services)
        written = " · ".join(f"{kind} {', '.join(names)}" for kind, names in seeded.items())
        self.console.print(f"[dim]platform records:[/] {escape(written)}")
        self.console.print(f"[dim]{escape(SCRIPTED_MODELS)}[/]")

    def section(self, title: str) -> None:
        self.console.print()
        self.console.rule(f"[bold cyan]{title}[/]", align="left")

    # --- the road of one document -------------------------------------------------------

    @contextmanager
    def document_progress(self) -> Iterator["DocumentProgress"]:
        progress = Progress(TextColumn("{task.description:<24}"), BarColumn(bar_width=24), MofNCompleteColumn(),
                            TextColumn("[dim]{task.fields[step]}[/]"), TimeElapsedColumn(), console=self.console)
        with progress:
            yield DocumentProgress(progress)

    def stored(self, documents: list[StoredDocument], totals: StoreTotals) -> None:
        table = Table(box=None, padding=(0, 1), header_style="dim")
        for column in ("document", "loader", "loaded", "chunks", "properties"):  # loaded: the loader's Documents
            table.add_column(column, no_wrap=column != "properties")
        for stored in documents:
            properties = ", ".join(f"{k}={v}" for k, v in stored.document.properties.items()) or "-"
            table.add_row(stored.document.file_name, escape(stored.document.loader), str(stored.nodes),
                          str(stored.chunks), escape(properties))
        self.console.print(Padding(table, (0, 0, 0, 1)))
        self.console.print()
        self._line("stored", f"[bold]{totals.chunk_points}[/] chunks in {settings.KB_ID} "
                             f"([bold]{totals.image_chunks}[/] with its image uploaded), [bold]{totals.node_points}[/] "
                             f"paragraph nodes in {settings.KB_ID}_document_nodes, [bold]{totals.full_texts}[/] full "
                             f"texts in OpenSearch, [bold]{totals.summaries}[/] summaries")

    # --- the road of one question --------------------------------------------------------

    def question(self, number: int, question: settings.Question) -> None:
        self.console.print(f"\n[bold]Q{number}[/] {escape(question.text)}")

    def stage(self, stage: str, answer: Answer) -> None:
        if stage == "rewritten":
            changed = "" if answer.rewritten == answer.question.text else "  [dim](synonyms replaced)[/]"
            self._line("rewritten", escape(answer.rewritten) + changed)
        elif stage == "properties":
            named = ", ".join(f"{name} = {value!r} ({kind})" for name, (kind, value) in answer.properties.items())
            self._line("properties", escape(named) if named else "[dim]none named: no property filter[/]")
        elif stage == "retrieved":
            passages = _distinct_passages(answer.hits)
            found = ", ".join(f"{title} ({', '.join(f'{score:.2f}' for score in scores)})"
                              for title, scores in passages.values())
            hits = "" if len(passages) == len(answer.hits) else f" (of {len(answer.hits)} hits: chunks of one paragraph)"
            self._line("retrieved", f"{len(passages)} passages{hits}: {escape(found)}")
            self.console.print(f"  [dim]{'answer':<{LABEL_WIDTH}}[/] ", end="")
            self._column = INDENT

    def piece(self, piece: str) -> None:
        """A streamed piece, printed as it comes, wrapped at word pieces."""
        if self._column + len(piece.rstrip()) > self.console.width and self._column > INDENT:
            self.console.print("\n" + " " * INDENT, end="")
            self._column = INDENT
            piece = piece.lstrip()
        mark = CITATION.fullmatch(piece)
        if mark:  # shown as the sources below are numbered
            piece = f"[{mark.group(1)}]"
        self.console.print(Text(piece, style="cyan" if mark else None), end="", soft_wrap=True)
        self._column += len(piece)

    def answered(self, answer: Answer) -> None:
        self.console.print()
        self._line("", f"[dim]{len(answer.pieces)} text pieces streamed, then the final record[/]")
        record = answer.record or {}
        sources = record.get("sources_documents") or []
        for number, source in enumerate(sources, start=1):
            page = f", page {source['page_number']}" if source.get("page_number") else ""
            self._line("source" if number == 1 else "",
                       f"[cyan][{number}][/] {escape(source['title'])}{page}, relevance {source['relevance']:.2f}: "
                       f"[dim]{escape(_preview(source['content']))}[/]")
        if not sources:
            self._line("sources", "[dim]none cited[/]")
        if record.get("answer") == NO_ANSWER:
            self._line("", "[dim]the scripted model's no-answer: no retrieved passage shares enough words with the "
                           "question (ask with the documents' words)[/]")
        feedback = ", ".join(f"{f['type']} ({f['msg']})" for f in record.get("feedback") or []) or "none"
        self._line("feedback", escape(feedback))
        usage = record.get("usage") or {}
        stamps = usage.get("time_stamp") or {}
        steps = Table.grid(padding=(0, 2))  # a step's name above its time, so a line never parts them
        for name in answer.timings:
            steps.add_column(header=name, header_style="dim")
        steps.show_header = True
        steps.add_row(*(_ms(seconds) for seconds in answer.timings.values()))
        self._line("timings", steps)
        self._line("", f"[dim]the record's time stamps: {_clock(stamps.get('chain_start_time'))} → "
                       f"{_clock(stamps.get('chain_end_time'))}[/]")
        tokens = Table.grid(padding=(0, 2))  # one model a line: its tokens, then how they split
        tokens.add_column()
        tokens.add_column(justify="right")
        tokens.add_column(style="dim")
        for cost in usage.get("token_cost") or []:
            tokens.add_row(escape(cost["model_name"]), str(cost["total_tokens"]),
                           f"{cost['prompt_tokens']} in, {cost['completion_tokens']} out")
        self._line("tokens", tokens if tokens.row_count else "-")

    # --- the other roads ----------------------------------------------------------------

    def sql(self, answer: SqlAnswer) -> None:
        self.console.print(f"\n[bold]Data question[/] {escape(answer.question)}  "
                           f"[dim](asked by the sales team {escape(answer.agent_id)!r})[/]")
        self._line("tables", escape(", ".join(answer.tables)))
        self._line("executed", Syntax(answer.sql, "sql", theme="ansi_dark", background_color="default", word_wrap=True))
        self._line("", "[dim]the model's statement, narrowed to the caller's sales team by the agent condition[/]")
        self._line("answer", Text(answer.markdown.rstrip("\n")))
        record = answer.record or {}
        query = record.get("data_source_query") or {}
        shown = (query.get("dbQueryResult") or {}).get("showType")
        feedback = ", ".join(f["type"] for f in record.get("feedback") or []) or "none"
        self._line("record", escape(f"response type {record.get('response_type')}, data source "
                                    f"{query.get('dataSourceId')} ({query.get('dataSourceType')}), "
                                    f"show type {shown}, feedback {feedback}"))

    def metric(self, answer: MetricAnswer) -> None:
        self.console.print(f"\n[bold]Metric question[/] {escape(answer.question)}")
        catalogue = ", ".join(f"{name} ({entry['directory']})" for name, entry in answer.catalogue.items())
        self._line("catalogue", escape(catalogue))
        self._line("metric", f"{escape(answer.metric)}, dates {answer.dates[0]} … {answer.dates[-1]}")
        table = Table(box=None, padding=(0, 2), header_style="dim")
        headers = list(answer.rows[0]) if answer.rows else []
        for header in headers:
            table.add_column(header, justify="right" if header == "value" else "left")
        for row in answer.rows:
            table.add_row(*(escape(str(row.get(header, ""))) for header in headers))
        self.console.print(Padding(table, (0, 0, 0, INDENT - 2)))

    def finished(self, seconds: float) -> None:
        self.console.print()
        self.console.rule(f"[bold green]done[/] in {seconds:.1f} s")

    def _line(self, label: str, text) -> None:
        """One labelled line; long text wraps under itself, not under the label."""
        grid = Table.grid(padding=(0, 1))
        grid.add_column(width=LABEL_WIDTH, style="dim", no_wrap=True)
        grid.add_column()
        grid.add_row(label, text)
        self.console.print(Padding(grid, (0, 0, 0, 2)))


def _clock(stamp) -> str:
    """The time of day of a time-stamp text."""
    return str(stamp).rpartition(" ")[2]


def _distinct_passages(hits: list) -> dict:
    """Text -> (title, scores) of the hits, in order: chunks of one paragraph come back
    as hits with the same rebuilt text, listed once."""
    passages: dict = {}
    for hit in hits:
        title, scores = passages.setdefault(hit.page_content, (_title(hit.metadata), []))
        scores.append(hit.metadata.get("score", 0))
    return passages


def _title(metadata: dict) -> str:
    title = str(metadata.get("source") or "?").rsplit("/", 1)[-1]
    page = metadata.get("page_number")
    return f"{title} p.{page}" if page else title


class DocumentProgress:
    """One bar per document; ``steps(document)`` gives the step reporter for it."""

    def __init__(self, progress: Progress) -> None:
        self.progress = progress

    def steps(self, document: settings.SampleDocument):
        task = self.progress.add_task(document.file_name, total=len(STEPS), step="waiting")

        @contextmanager
        def step(name: str) -> Iterator[None]:
            self.progress.update(task, step=name)
            yield
            self.progress.advance(task)
            if self.progress.tasks[task].finished:
                self.progress.update(task, step="stored")

        return step
