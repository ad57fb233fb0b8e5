"""Database fixtures for the store tests: one connection for the whole package."""

import sqlite3

import vornale as vor
from inventory import Store


@vor.fixture(lifetime="package")
def connection() -> sqlite3.Connection:
    """An in-memory SQLite database shared by every test under tests/store."""
    db = sqlite3.connect(":memory:")
    yield db
    db.close()


@vor.fixture
def store(connection: vor.Fixture[sqlite3.Connection]) -> Store:
    """A store whose changes are rolled back after each test."""
    yield Store(connection)
    connection.rollback()
