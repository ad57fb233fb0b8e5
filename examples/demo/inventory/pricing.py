"""Prices in cents, so sums stay exact."""

from __future__ import annotations

import asyncio
import dataclasses


@dataclasses.dataclass(frozen=True)
class Discount:
    percent: int

    def apply(self, cents: int) -> int:
        if not 0 <= self.percent <= 100:
            raise ValueError(f"discount must be 0-100%, got {self.percent}%")
        return cents * (100 - self.percent) // 100


def price_with_tax(cents: int, rate_percent: int) -> int:
    """Rounds half up to the cent."""
    return (cents * (100 + rate_percent) + 50) // 100


def total(prices: list[int], discount: Discount | None = None) -> int:
    subtotal = sum(prices)
    return discount.apply(subtotal) if discount else subtotal


async def fetch_exchange_rate(currency: str) -> float:
    """Stands in for a network call."""
    await asyncio.sleep(0.01)
    return {"EUR": 1.0, "USD": 1.08, "GBP": 0.85}[currency]
