"""Typing stub for the ruzorira extension module: an embedded store of vectors, JSON
payloads and a graph of labelled edges."""
from typing import Any, Optional, Sequence

Vector = Sequence[float] | Sequence[int] | Any  # any sequence of numbers or a numpy array
Rows = list[Vector] | Any  # a list of vectors or a 2-D C-contiguous numpy array, one row each

class RuzoriRA:
    """One open database. Vectors are f32, f16 or u64 words, as chosen by dtype."""
    @property
    def dtype(self) -> str:
        """The element type given at open: "f32", "f16" or "u64"."""
    def __init__(self, path: str, dim: int = 1536, dtype: str = "f32", sync_mode: str = "normal",
                 load_text_index: bool = False, auto_build_zevuza: bool = True,
                 expected_nodes: Optional[int] = None, memory_limit_mb: int = 0) -> None:
        """Open or create the store whose main file is `path` (one open object per store; see docs/python.md)."""
    def set_sync_mode(self, mode: str) -> None:
        """Switch how far each log write is pushed to disk: "full" (synced), "normal" (written) or "off" (buffered)."""
    def insert(self, vector: Vector, payload: Any) -> int:
        """Add a node under the next id after the highest one used and return that id."""
    def insert_with_id(self, id: int, vector: Vector, payload: Any) -> None:
        """Add a node under a caller-chosen id (not 0, not in use)."""
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Add a directed, labelled, weighted edge between two existing nodes."""
    def delete(self, id: int) -> None:
        """Remove a node and every edge to or from it."""
    def unlink(self, src: int, dst: int, label: Optional[str] = None) -> None:
        """Remove the edges from src to dst (only those with `label` when given)."""
    def update_payload(self, id: int, payload: Any) -> None:
        """Replace a node's payload."""
    def patch_payload(self, id: int, patch: dict) -> None:
        """Apply "$set", "$inc" and "$unset" (in that order; plain members merge as $set) to a dict payload."""
    def update_vector(self, vector: Vector, id: int) -> None:
        """Replace a node's vector (note: the vector comes first)."""
    def search(self, query_vector: Vector, top_k: int = 5, recall_k: int = 0, rerank_k: int = 0,
               expand_depth: int = 0, min_score: float = 0.5,
               payload_filter: Optional[dict] = None) -> list[SearchHit]:
        """The top_k nodes most similar to the query (index or scan), filtered, scored at least min_score, optionally expanded along edges."""
    def search_advanced(self, query_vector: Vector, top_k: int = 5, recall_k: int = 0,
                        rerank_k: int = 0, expand_depth: int = 2, min_score: float = 0.1,
                        teleport_alpha: float = 0.0, enable_advanced_pipeline: bool = True,
                        enable_sparse_residual: bool = False, fista_lambda: float = 0.1,
                        fista_threshold: float = 0.3, enable_dpp: bool = False,
                        dpp_quality_weight: float = 1.0, enable_refractory_fatigue: bool = False,
                        enable_text_hybrid_search: bool = False, text_boost: float = 1.5,
                        custom_query_text: Optional[str] = None,
                        payload_filter: Optional[dict] = None, force_brute_force: bool = False,
                        expand_labels: Optional[Sequence[str]] = None) -> list[SearchHit]:
        """A search with every stage of the pipeline under the caller's control (expansion, residual recall, DPP, text)."""
    def search_hybrid(self, query_vector: Vector, query_text: str, top_k: int = 5,
                      expand_depth: int = 2, min_score: float = 0.1, hybrid_alpha: float = 0.7,
                      payload_filter: Optional[dict] = None) -> list[SearchHit]:
        """Vector and text (BM25 and keywords) recall fused by reciprocal rank; the text list weighs 3 * (1 - hybrid_alpha), at least 0.3."""
    def search_with_context(self, query_vector: Vector, top_k: int = 5, recall_k: int = 0,
                            rerank_k: int = 0, expand_depth: int = 2, min_score: float = 0.1,
                            payload_filter: Optional[dict] = None
                            ) -> tuple[list[SearchHit], HookContext]:
        """A search (expand_depth 2, min_score 0.1 by default) that also returns the pipeline's timings, counts and hook data."""
    def search_batch(self, query_vectors: Sequence[Vector], top_k: int = 5, recall_k: int = 0,
                     rerank_k: int = 0, expand_depth: int = 0, min_score: float = 0.5,
                     parallelism: int = 0) -> list[list[SearchHit]]:
        """search for every query on a shared thread pool, one hit list per query (parallelism 0 = every thread, at most 64)."""
    def search_exact(self, query_vector: Vector, top_k: int) -> list[SearchHit]:
        """Every stored vector scored against the query; the top_k best, with no floor, filter or graph."""
    def search_graph_first(self, query_vector: Vector, anchor_ids: Sequence[int], top_k: int,
                           max_anchor_nodes: int = 100000) -> list[SearchHit]:
        """Only the given anchor nodes ranked against the query (unknown ids skipped)."""
    def clear_search_state(self) -> None:
        """Forget the nodes that refractory-fatigue searches have damped."""
    def get_payload(self, id: int) -> Any:
        """A node's payload, or None when the node does not exist."""
    def get_edges(self, id: int) -> list[Edge]:
        """A node's outgoing edges in stored order."""
    def get_incoming_edges(self, id: int, label: Optional[str] = None) -> list[IncomingEdge]:
        """The edges that point at a node, by source id then label."""
    def get(self, id: int) -> Optional[NodeView]:
        """The whole node (vector, payload, edges), or None."""
    def all_node_ids(self) -> list[int]:
        """The ids of all live nodes, in no particular order."""
    def node_count(self) -> int:
        """The number of live nodes."""
    def flush(self) -> None:
        """Save the store into its files (synced, whole-file replacement), then empty the log."""
    def dim(self) -> int:
        """The vector dimension."""
    def migrate(self, new_path: str, new_dim: int) -> list[int]:
        """Copy every node (with zero vectors of new_dim) and edge into a new store at new_path; returns the ids whose vectors need update_vector."""
    def enable_auto_compaction(self, interval_secs: int = 7200) -> None:
        """Start a background thread that saves the store every interval_secs seconds."""
    def set_auto_build_zevuza(self, enabled: bool) -> None:
        """Allow or forbid the automatic index build at the first search of 10,000 nodes or more."""
    def disable_auto_compaction(self) -> None:
        """Stop the background compaction thread."""
    def compact(self) -> None:
        """Save the store now and empty the log (a flush)."""
    def reserve_nodes(self, additional: int) -> None:
        """Reserve room for this many more nodes (MemoryError when over budget)."""
    def set_memory_limit(self, mb: int = 0) -> None:
        """Set the memory budget in MiB (0 = none): transactions, batch inserts and OQL writes that would pass it are refused; a single insert above it saves the store."""
    def estimated_memory(self) -> int:
        """The estimated memory use in bytes."""
    def set_hook(self, hook: Any) -> None:
        """Install a Python object as the search hook (optional methods on_pre_search, on_post_recall, on_rerank, on_post_search)."""
    def clear_hook(self) -> None:
        """Go back to the do-nothing hook."""
    def load_ffi_hook(self, lib_path: str) -> None:
        """Load a shared library exporting orvane_recall and/or orvane_rerank as the search hook."""
    def neighbors(self, id: int, depth: int = 1, labels: Optional[Sequence[str]] = None) -> list[int]:
        """Ids within depth hops along outgoing edges, nearest first."""
    def reachable(self, id: int, min_depth: int = 1, max_depth: int = 1,
                  labels: Optional[Sequence[str]] = None, direction: str = "outgoing",
                  max_visited_nodes: int = 10000) -> list[ReachabilityResult]:
        """Nodes reached at min_depth to max_depth hops, with one shortest path each."""
    def leiden_cluster(self, min_community_size: int = 3, max_iterations: int = 15,
                       compute_centroids: bool = True) -> dict:
        """Communities by label propagation: {"communities", "centroids" (numbered from 1), "num_clusters"}."""
    def create_index(self, field: str) -> None:
        """Index a top-level payload member for OQL equality conditions."""
    def drop_index(self, field: str) -> None:
        """Drop a payload member's index (queries still work, by scanning)."""
    def index_text(self, id: int, text: str) -> None:
        """Add a node's text to the BM25 index (searched after build_text_index)."""
    def index_keyword(self, id: int, keyword: str) -> None:
        """Add a keyword that matches a node wherever it occurs in a query text."""
    def build_text_index(self) -> None:
        """Build the text index's search structures; texts indexed before the first build are not searched."""
    def __enter__(self) -> RuzoriRA:
        """Return the database itself."""
    def __exit__(self, _exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool:
        """Save the store (it stays open) and let exceptions propagate."""
    def batch_insert(self, vectors: Rows, payloads: list) -> list[int]:
        """Insert many nodes (a list of vectors or a 2-D array) as one atomic batch, refused whole on any bad row; returns their ids in order."""
    def batch_insert_with_ids(self, ids: Sequence[int], vectors: Rows, payloads: list) -> None:
        """Insert many nodes under given ids as one atomic batch (refused whole on any bad row)."""
    def oql(self, query: str) -> list[QueryRow]:
        """Run an OQL read query (MATCH, OPTIONAL MATCH, FIND, SEARCH; EXPLAIN); each row maps a variable to {"id", "payload", "num_edges"}."""
    def oql_mut(self, query: str) -> dict:
        """Run an OQL write statement (CREATE, SET, DELETE, DETACH DELETE) as one transaction; returns {"affected", "created_ids"}."""
    def transaction(self) -> Transaction:
        """Start a transaction that buffers writes until commit (a context manager)."""
    def close(self) -> None:
        """Save the store and release its files; every later call raises RuntimeError (Database closed)."""
    def __len__(self) -> int:
        """The number of live nodes."""
    def __contains__(self, id: int) -> bool:
        """Whether a live node has this id."""

class SearchHit:
    """One search result."""
    @property
    def id(self) -> int: """The node id."""
    @property
    def score(self) -> float: """The hit's final score."""
    @property
    def payload(self) -> Any:
        """The node's payload when the search ran (made on first access, then the same object)."""

class ReachabilityStep:
    """One hop of a reachability path."""
    @property
    def from_id(self) -> int: """Where the hop starts."""
    @property
    def to_id(self) -> int: """Where the hop ends."""
    @property
    def label(self) -> str: """The label of the edge followed."""

class ReachabilityResult:
    """A node reached from a source, with the path that reached it."""
    @property
    def source_id(self) -> int: """The start node."""
    @property
    def target_id(self) -> int: """The node reached."""
    @property
    def depth(self) -> int: """Hops from source to target."""
    @property
    def path(self) -> list[int]: """The node ids along the path."""
    @property
    def steps(self) -> list[ReachabilityStep]: """One entry per hop."""

class Edge:
    """An outgoing edge."""
    @property
    def target_id(self) -> int: """The node the edge points at."""
    @property
    def label(self) -> str: """The edge's label."""
    @property
    def weight(self) -> float: """The edge's weight."""

class IncomingEdge:
    """An edge seen from its target."""
    @property
    def source_id(self) -> int: """The node the edge starts at."""
    @property
    def target_id(self) -> int: """The node the edge points at."""
    @property
    def label(self) -> str: """The edge's label."""
    @property
    def weight(self) -> float: """The edge's weight."""

class NodeView:
    """A whole node: id, vector, payload and outgoing edges."""
    @property
    def id(self) -> int: """The node id."""
    @property
    def vector(self) -> list: """Floats for f32/f16 databases, ints for u64 ones."""
    @property
    def payload(self) -> Any: """The node's payload."""
    @property
    def edges(self) -> list[Edge]: """Outgoing edges in stored order (a new list each read)."""
    @property
    def num_edges(self) -> int: """The number of outgoing edges."""

class QueryRow:
    """One row of a query result: variable name to node."""
    @property
    def row(self) -> dict: """Variable name -> {"id", "payload", "num_edges"}."""

class HookContext:
    """What a search's pipeline recorded: stage timings, counts, hook data."""
    @property
    def timings(self) -> dict[str, float]: """Stage name -> duration in milliseconds."""
    @property
    def counts(self) -> dict[str, int]: """Stage name -> candidate count."""
    @property
    def custom_data(self) -> Any: """Data the hooks attached."""
    @property
    def aborted(self) -> bool: """Whether a hook stopped the pipeline."""

class Transaction:
    """Buffered writes committed atomically; as a context manager it commits on a clean exit and rolls back when the block raises."""
    def insert(self, vector: Vector, payload: Any) -> None: """Buffer an insert."""
    def insert_with_id(self, id: int, vector: Vector, payload: Any) -> None:
        """Buffer an insert under a given id."""
    def link(self, src: int, dst: int, label: str = "related", weight: float = 1.0) -> None:
        """Buffer an edge."""
    def delete(self, id: int) -> None: """Buffer a node removal."""
    def unlink(self, src: int, dst: int, label: Optional[str] = None) -> None:
        """Buffer an edge removal."""
    def update_payload(self, id: int, payload: Any) -> None: """Buffer a payload replacement."""
    def update_vector(self, id: int, vector: Vector) -> None:
        """Buffer a vector replacement (the id comes first here)."""
    def pending_count(self) -> int: """The number of buffered operations."""
    def commit(self) -> list[int]: """Check everything, then log and apply it as one group; returns inserted ids."""
    def rollback(self) -> None: """Discard the buffer."""
    def __enter__(self) -> Transaction: """Return the transaction itself."""
    def __exit__(self, exc_type: Any = None, _exc_val: Any = None, _exc_tb: Any = None) -> bool:
        """Commit, or roll back when the block raised."""

def init_logger() -> None:
    """Send the engine's log events (INFO and above, per-target levels from RUZORIRA_LOG) to standard output."""
