import vornale as vor
from inventory import Product


@vor.fixture
def widget() -> Product:
    """A fresh product for each test."""
    return Product(sku="W-1", name="Widget", cents=1250, stock=3)
