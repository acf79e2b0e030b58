"""In-process object store with the bucket calls of the minio client."""
from __future__ import annotations

import threading


class BucketAlreadyExists(Exception):
    pass


class LocalObjectStore:
    def __init__(self) -> None:
        self._buckets: set[str] = set()
        self._lock = threading.Lock()

    def bucket_exists(self, bucket_name: str) -> bool:
        with self._lock:
            return bucket_name in self._buckets

    def make_bucket(self, bucket_name: str, location: str | None = None, object_lock: bool = False) -> None:
        with self._lock:
            if bucket_name in self._buckets:
                raise BucketAlreadyExists(f"bucket {bucket_name} already exists")
            self._buckets.add(bucket_name)

    def remove_bucket(self, bucket_name: str) -> None:
        with self._lock:
            self._buckets.remove(bucket_name)

    def list_buckets(self) -> list[str]:
        with self._lock:
            return sorted(self._buckets)

    def __repr__(self) -> str:
        return "LocalObjectStore()"
