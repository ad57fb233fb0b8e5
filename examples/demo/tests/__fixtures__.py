"""Fixtures for the whole test tree. Declared here (the test root) so the scheduler sees them."""

import vornale as vor


@vor.fixture(lifetime="process")
def tax_rates() -> dict[str, int]:
    """VAT rates by country, loaded once per process."""
    return {"DE": 19, "FR": 20, "LU": 17}
