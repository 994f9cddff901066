"""ruzorira demo: what the module offers so far."""
import ruzorira

ruzorira.init_logger()
print("ruzorira imported:", sorted(n for n in dir(ruzorira) if not n.startswith("_")))
