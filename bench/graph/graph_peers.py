#!/usr/bin/env python3
"""Peers of bench/run graph, one task per process (the benchmark binary calls it).

    graph_peers.py EDGES N TASK [THREADS]

EDGES holds little-endian (u32 source, u32 target, f32 weight) records over nodes
0..N-1, the edge list the benchmark also loads into our node table. Prints
`key=value` pairs; only the timed part is in the figures (graph building is not).

Tasks: networkx_lpa (asyn_lpa_communities, weighted, out-neighbours), networkx_reach
(single_source_shortest_path from node 0, paths included), igraph_lpa
(community_label_propagation, weighted, directed), networkit_lpa (PLP with THREADS
threads; PLP is defined on undirected graphs only, so it gets the same edges
undirected).
"""
import sys
import time

import numpy as np

REC = np.dtype([("s", "<u4"), ("d", "<u4"), ("w", "<f4")])


def main():
    path, n, task = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    e = np.fromfile(path, dtype=REC)
    if task.startswith("networkx"):
        import networkx as nx
        g = nx.DiGraph()
        g.add_nodes_from(range(n))
        g.add_weighted_edges_from(zip(e["s"].tolist(), e["d"].tolist(), e["w"].tolist()))
        if task == "networkx_lpa":
            t0 = time.perf_counter()
            comms = list(nx.community.asyn_lpa_communities(g, weight="weight", seed=1))
            dt = time.perf_counter() - t0
            print(f"networkx_lpa_s={dt:.4f} networkx_lpa_clusters={len(comms)}")
        else:
            t0 = time.perf_counter()
            paths = nx.single_source_shortest_path(g, 0)
            dt = time.perf_counter() - t0
            print(f"networkx_reach_s={dt:.4f} networkx_reach_nodes={len(paths) - 1}")
    elif task == "igraph_lpa":
        import igraph
        g = igraph.Graph(n=n, edges=np.column_stack([e["s"], e["d"]]).tolist(), directed=True)
        w = e["w"].astype(np.float64).tolist()
        t0 = time.perf_counter()
        cl = g.community_label_propagation(weights=w)
        dt = time.perf_counter() - t0
        print(f"igraph_lpa_s={dt:.4f} igraph_lpa_clusters={len(cl)}")
    elif task == "networkit_lpa":
        import networkit as nk
        nk.engineering.setNumberOfThreads(threads)
        g = nk.Graph(n, weighted=True, directed=False)
        g.addEdges((e["w"].astype(np.float64), (e["s"].astype(np.uint64), e["d"].astype(np.uint64))))
        t0 = time.perf_counter()
        plp = nk.community.PLP(g)
        plp.run()
        dt = time.perf_counter() - t0
        k = plp.getPartition().numberOfSubsets()
        print(f"networkit_lpa_s={dt:.4f} networkit_lpa_clusters={k} networkit_threads={threads}")
    else:
        sys.exit(f"unknown task {task}")


if __name__ == "__main__":
    main()
