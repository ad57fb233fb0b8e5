import vornale as vor
from inventory import Product, Store

vor_mark = vor.mark.db


@vor.fixture(lifetime="module")
def catalogue() -> list[Product]:
    return [Product("A-1", "Anvil", 9900, 1), Product("B-2", "Bucket", 450, 10)]


def test_add_and_get(store: vor.Fixture[Store], widget: vor.Fixture[Product]):
    store.add(widget)
    assert store.get("W-1") == widget


def test_missing_product_is_none(store: vor.Fixture[Store]):
    assert store.get("nope") is None


def test_changes_do_not_leak_between_tests(store: vor.Fixture[Store]):
    assert store.count() == 0


@vor.mark.parametrize(amount=[1, 5, 20])
def test_restock(store: vor.Fixture[Store], widget: vor.Fixture[Product], amount: int):
    store.add(widget)
    assert store.restock("W-1", amount) == widget.stock + amount


def test_restock_rejects_nothing(store: vor.Fixture[Store], widget: vor.Fixture[Product]):
    store.add(widget)
    with vor.raises(ValueError, match="positive"):
        store.restock("W-1", 0)


class TestCatalogue:
    def test_load_all(self, store: vor.Fixture[Store], catalogue: vor.Fixture[list[Product]]):
        for product in catalogue:
            store.add(product)
        assert store.count() == len(catalogue)

    @vor.mark.slow
    def test_cheapest(self, catalogue: vor.Fixture[list[Product]]):
        cheapest = min(catalogue, key=lambda p: p.cents)
        assert cheapest.name == "Bucket"
