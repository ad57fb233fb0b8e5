import sys

import vornale as vor

for backend in ("pg", "lite"):
    @vor.mark.db
    def test_in_loop():
        assert True

match sys.platform:
    case _:
        async def test_in_match():
            assert True
