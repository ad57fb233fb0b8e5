"""Products kept in SQLite."""

from __future__ import annotations

import dataclasses
import sqlite3


@dataclasses.dataclass(frozen=True)
class Product:
    sku: str
    name: str
    cents: int
    stock: int = 0


class Store:
    def __init__(self, connection: sqlite3.Connection) -> None:
        self.db = connection
        self.db.execute("CREATE TABLE IF NOT EXISTS products (sku TEXT PRIMARY KEY, name TEXT, cents INT, stock INT)")

    def add(self, product: Product) -> None:
        self.db.execute("INSERT INTO products VALUES (?, ?, ?, ?)",
                        (product.sku, product.name, product.cents, product.stock))

    def get(self, sku: str) -> Product | None:
        row = self.db.execute("SELECT sku, name, cents, stock FROM products WHERE sku = ?", (sku,)).fetchone()
        return Product(*row) if row else None

    def restock(self, sku: str, amount: int) -> int:
        if amount <= 0:
            raise ValueError("restock amount must be positive")
        self.db.execute("UPDATE products SET stock = stock + ? WHERE sku = ?", (amount, sku))
        product = self.get(sku)
        if product is None:
            raise KeyError(sku)
        return product.stock

    def count(self) -> int:
        return self.db.execute("SELECT COUNT(*) FROM products").fetchone()[0]
