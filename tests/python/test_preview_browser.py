"""The preview in a real browser: Debian's chromium, headless, driven over its DevTools protocol,
opens the page served from the fake camera; its screenshot shows the camera's colour bars where
the picture is (pixel values checked), the picture follows the camera, and moving a slider on
the page sets the control (read back with get_control)."""

from __future__ import annotations

import asyncio
import base64
import io
import json
import os
import shutil
import subprocess
import time

import numpy as np
import pytest
from PIL import Image

import korvex
from conftest import PATIENCE, wait_until
from preview_client import Served
from test_preview import send, yuy2_bars

F = korvex.Format
W, H = 320, 240

pytestmark = pytest.mark.usefixtures("no_leaks")

CHROMIUM = shutil.which("chromium")


@pytest.fixture
def browser(tmp_path):
    if CHROMIUM is None:
        pytest.fail("chromium is not installed (provision/setup.sh installs Debian's)")
    profile = tmp_path / "profile"
    proc = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
         f"--user-data-dir={profile}", "--window-size=1000,700", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        # The fake kernel stays out of the browser.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    try:
        port_file = profile / "DevToolsActivePort"
        assert wait_until(lambda: port_file.exists() and port_file.read_text().strip(), 30), \
            "chromium did not open its DevTools port"
        yield int(port_file.read_text().split()[0])
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Page:
    """One browser tab, driven over the DevTools protocol (aiohttp's websocket client)."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send_str(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads((await asyncio.wait_for(self.ws.receive(), PATIENCE)).data)
            if msg.get("id") == self.next_id:
                assert "error" not in msg, msg
                return msg["result"]

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                            awaitPromise=True)
        return r["result"].get("value")

    async def until(self, expression, limit=PATIENCE):
        deadline = time.monotonic() + limit
        while True:
            value = await self.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            await asyncio.sleep(0.05)

    async def picture(self):
        """The screenshot's pixels where the page shows the camera's picture."""
        box = await self.evaluate(
            "(() => { const r = document.getElementById('picture').getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()")
        shot = await self.call("Page.captureScreenshot", format="png")
        img = np.asarray(Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB"))
        x, y, w, h = (int(round(v)) for v in box)
        if os.environ.get("KORVEX_SCREENSHOT"):  # to look at what the browser showed
            Image.fromarray(img).save(os.environ["KORVEX_SCREENSHOT"])
        return img[y:y + h, x:x + w].astype(int)


async def open_page(port, url):
    import aiohttp
    session = aiohttp.ClientSession()
    async with session.get(f"http://127.0.0.1:{port}/json/list") as r:
        targets = await r.json(content_type=None)
    target = next(t for t in targets if t["type"] == "page")
    ws = await session.ws_connect(target["webSocketDebuggerUrl"], max_msg_size=0)
    page = Page(ws)
    await page.call("Page.enable")
    await page.call("Page.navigate", url=url)
    return session, page


def bar_colours(picture):
    """The colour at the centre of each of the eight bars."""
    h, w, _ = picture.shape
    return [picture[h // 4:3 * h // 4, k * w // 8 + w // 32:(k + 1) * w // 8 - w // 32]
            .reshape(-1, 3).mean(axis=0) for k in range(8)]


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
                for _ in range(2):  # a part is shown once the next one begins
                    await asyncio.to_thread(send, fake, served.hub, bars)
                assert await page.until("document.getElementById('picture').naturalWidth > 0")
                expected = [rgb[0, k * W // 8] for k in range(8)]
                colours = None
                deadline = time.monotonic() + PATIENCE
                while time.monotonic() < deadline:
                    colours = bar_colours(await page.picture())
                    if all(np.abs(c - e).max() <= 16 for c, e in zip(colours, expected)):
                        break
                    await asyncio.sleep(0.1)
                for k, (c, e) in enumerate(zip(colours, expected)):
                    assert np.abs(c - e).max() <= 16, f"bar {k}: {c} on the page, {e} sent"
                # The picture follows the camera: the bars, mirrored.
                for _ in range(2):
                    await asyncio.to_thread(send, fake, served.hub, reversed_bars)
                deadline = time.monotonic() + PATIENCE
                while time.monotonic() < deadline:
                    colours = bar_colours(await page.picture())
                    if all(np.abs(c - e).max() <= 16 for c, e in zip(colours, expected[::-1])):
                        break
                    await asyncio.sleep(0.1)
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
