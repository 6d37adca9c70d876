"""The preview in a real browser: Debian's chromium, headless, driven over its DevTools protocol,
opens the page served from the fake camera; its screenshot shows the camera's colour bars where
the picture is (pixel values checked), the picture follows the camera, and moving a slider on
the page sets the control (read back with get_control)."""

from __future__ import annotations

import asyncio
import time

import numpy as np
import pytest

import korvex
from conftest import PATIENCE
from preview_client import Browser, Served, open_page
from test_preview import send, yuy2_bars

F = korvex.Format
W, H = 320, 240

pytestmark = pytest.mark.usefixtures("no_leaks")

@pytest.fixture
def browser(tmp_path):
    with Browser(tmp_path / "profile") as port:
        yield port


def bar_colours(picture):
    """The colour at the centre of each of the eight bars."""
    h, w, _ = picture.shape
    return [picture[h // 4:3 * h // 4, k * w // 8 + w // 32:(k + 1) * w // 8 - w // 32]
            .reshape(-1, 3).mean(axis=0) for k in range(8)]


async def shown(page, fake, hub, data, expected):
    """The bar colours on the page once they are `expected`, or the last seen after PATIENCE.
    The camera sends `data` again until then: a client that falls behind gets only the newest
    frame, and the browser shows a part only once the next one begins, so a fixed number of
    frames may never show on a busy host."""
    colours = None
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        await asyncio.to_thread(send, fake, hub, data)
        if await page.evaluate("document.getElementById('picture').naturalWidth > 0"):
            colours = bar_colours(await page.picture())
            if all(np.abs(c - e).max() <= 16 for c, e in zip(colours, expected)):
                break
        await asyncio.sleep(0.1)
    assert colours is not None, "the page never showed a picture"
    return colours


@pytest.mark.needs_program("chromium")
def test_the_page_shows_the_picture_and_its_slider_sets_the_control(fake, browser):
    dev = fake.stream(width=W, height=H, fmt=F.YUY2)
    fake.add_camera_controls("video0")
    bars, rgb = yuy2_bars(W, H)
    reversed_bars = np.ascontiguousarray(
        np.frombuffer(bars, np.uint8).reshape(H, W // 2, 4)[:, ::-1][:, :, [2, 1, 0, 3]]).tobytes()
    served = Served(dev, token="page-token")
    try:
        async def run():
            session, page = await open_page(browser, served.server.url)
            try:
                assert await page.until("document.body && document.body.dataset.controls === "
                                        "'ready'"), "the page did not build its controls"
                expected = [rgb[0, k * W // 8] for k in range(8)]
                colours = await shown(page, fake, served.hub, bars, expected)
                assert await page.until("document.getElementById('picture').naturalWidth > 0")
                for k, (c, e) in enumerate(zip(colours, expected)):
                    assert np.abs(c - e).max() <= 16, f"bar {k}: {c} on the page, {e} sent"
                # The picture follows the camera: the bars, mirrored.
                colours = await shown(page, fake, served.hub, reversed_bars, expected[::-1])
                for k, (c, e) in enumerate(zip(colours, expected[::-1])):
                    assert np.abs(c - e).max() <= 16, f"mirrored bar {k}: {c}, sent {e}"
                # The stats line: the mode in force.
                assert "320x240 YUY2" in await page.until(
                    "document.getElementById('stats').textContent.includes('YUY2') && "
                    "document.getElementById('stats').textContent")
                # A slider moved: the control is set, and the value the driver kept is shown.
                await page.evaluate(
                    "(() => { const e = document.getElementById('control-brightness');"
                    " e.value = 200; e.dispatchEvent(new Event('change')); })()")
                assert await page.until(
                    "document.getElementById('control-brightness').nextSibling.textContent "
                    "=== 'kept 200'"), "the page did not show the kept value"
                assert dev.get_control("brightness") == 200
            finally:
                await page.ws.close()
                await session.close()

        asyncio.run(run())
    finally:
        served.close()
