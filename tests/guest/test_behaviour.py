"""The fake-or-kernel behaviour tests of tests/behaviour, here against the tier's real driver."""

from test_v4l2_behaviour import *  # noqa: F401,F403  (the tests and their backend fixture)
