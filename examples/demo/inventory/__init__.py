"""A tiny inventory: products, a SQLite-backed store and a price calculator."""

from .pricing import Discount, price_with_tax, total
from .store import Product, Store

__all__ = ["Discount", "Product", "Store", "price_with_tax", "total"]
