import time

import _vornale


def test_logs_while_the_bar_is_up():
    time.sleep(0.3)
    _vornale.trace("error", "tests.test_log", "hello from the test")
    time.sleep(0.3)
