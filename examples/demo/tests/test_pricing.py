import vornale as vor
from inventory import Discount, Product, price_with_tax, total
from inventory.pricing import fetch_exchange_rate


@vor.mark.parametrize(country=["DE", "FR", "LU"], cents=[100, 999])
def test_tax_is_never_negative(tax_rates: vor.Fixture[dict[str, int]], country: str, cents: int):
    assert price_with_tax(cents, tax_rates[country]) > cents


def test_tax_rounds_half_up():
    assert price_with_tax(5, 10) == 6


@vor.mark.parametrize(discount=[vor.param(Discount(0), id="none"), vor.param(Discount(25), id="quarter")])
def test_discounted_total(discount: Discount):
    assert total([400, 400], discount) <= 800


def test_discount_over_100_percent_is_refused():
    with vor.raises(ValueError, match="0-100%"):
        Discount(150).apply(100)


def test_total_of_widgets(widget: vor.Fixture[Product]):
    # Deliberately wrong: three widgets cost 3750, not 3700. The demo shows how a failure reads.
    assert total([widget.cents] * widget.stock) == 3700


async def test_exchange_rate():
    rate = await fetch_exchange_rate("USD")
    assert 1.0 < rate < 1.2


@vor.mark.skip(reason="GBP rates come from a second provider that is not wired up yet")
async def test_gbp_rate():
    assert await fetch_exchange_rate("GBP") == 0.85


@vor.mark.xfail(reason="free shipping is not implemented")
def test_free_shipping_over_50_euros():
    assert total([6000]) - 500 == 6000
