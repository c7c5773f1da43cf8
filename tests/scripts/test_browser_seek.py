#!/usr/bin/env python3
"""The example player page in headless Chromium: seeking with the page's
seek bar loads a cut that starts at the requested key frame, and the cut
plays (muted autoplay) with the page showing the movie position; the
player's range requests get the cut with the default configuration. A cut
of a .mov whose edit lists hide its first frames plays with the duration
its header gives.

Needs chromium, chromedriver and Selenium (Debian: chromium, chromium-driver,
python3-selenium). CORVENA_CHROMIUM and CORVENA_CHROMEDRIVER name the
programs when they are not on PATH."""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from httpd_harness import (MODULE_DIR, SOURCE, Server, check, check_equal, failures, finish,  # noqa: E402
                           require_binary)

require_binary(plugin=True)
from browser_harness import start_browser, wait_for  # noqa: E402

MEDIA = os.path.join(SOURCE, "examples", "media")
SEEK_TO = 11.0       # between the key frames at 10 s and 12 s
EXPECTED_OFFSET = 10.0
MOVIE_SECONDS = 30.0
MOV = "edit_offset.mov"   # 2.5 s; its edits hide 13 frames at the start
MOV_QUERY = "start=1.2"   # the cut from its key frame at 0.5 s holds 2 s
MOV_SECONDS = 2.0
# The same key frame in the movie the .mov was copied from, at 2 s.
MOV_ORIGINAL = "h264_aac_bframes.mp4"
ORIGINAL_QUERY = "start=2"


def example_config(srv):
    """examples/corvena.conf for this test: its own port and logs, and a
    copy of the media directory with a .mov beside it. The range settings
    are left out: the player's range requests must get the cut with the
    defaults."""
    for name in os.listdir(MEDIA):
        shutil.copy(os.path.join(MEDIA, name), srv.root)
    srv.copy_fixture(MOV)
    srv.copy_fixture(MOV_ORIGINAL)
    with open(os.path.join(SOURCE, "examples", "corvena.conf")) as f:
        lines = f.read().splitlines()
    kept = [line for line in lines
            if not line.startswith(("server.document-root", "server.port", "server.bind",
                                    "server.range-requests", "corvena.range-requests"))]
    kept += [
        'server.document-root = "%s"' % srv.root,
        'server.bind = "127.0.0.1"',
        "server.port = %d" % srv.port,
        'server.module-dir = "%s"' % MODULE_DIR,
        'server.errorlog = "%s"' % srv.error_log,
        'accesslog.filename = "%s"' % srv.access_log,
    ]
    with open(srv.config_path, "w") as f:
        f.write("\n".join(kept) + "\n")


def state(driver):
    return driver.execute_script("return Object.assign({}, window.corvenaState)")


def seek_with_the_seek_bar(driver, seconds):
    # What a user's drag does: input events while moving, change on release.
    driver.execute_script("""
        const seek = document.getElementById('seek');
        seek.value = String(arguments[0]);
        seek.dispatchEvent(new Event('input', {bubbles: true}));
        seek.dispatchEvent(new Event('change', {bubbles: true}));
    """, seconds)


def check_cannot_decode(driver, support):
    """This Chromium has no H.264: the page must say so through the media
    element's error, and the cut is still asked for correctly."""
    print("NOTE: this Chromium cannot decode H.264 (canPlayType %r); playback is not checked" % support)
    error = wait_for(driver, "window.corvenaState.error", 20, "the media element's error")
    check_equal(error, 4, "the media element reports MEDIA_ERR_SRC_NOT_SUPPORTED")
    check_equal(driver.find_element("id", "corvena").get_attribute("data-error"), "4", "data-error")
    check("cannot play" in driver.find_element("id", "status").text, "the page tells the user")
    seek_with_the_seek_bar(driver, SEEK_TO)
    s = state(driver)
    check(s["src"].endswith("?start=%.3f" % SEEK_TO), "the seek asks for the cut: %r" % s["src"])
    check_equal(s["offset"], EXPECTED_OFFSET, "offset of the cut")


def check_playback(driver):
    s = state(driver)
    check(abs(s["duration"] - MOVIE_SECONDS) < 0.1, "movie duration from the header: %r" % s["duration"])
    check(s["keyFrameCount"] == 15, "15 key frames, one every 2 s: %r" % s["keyFrameCount"])

    # The whole movie starts playing by itself (muted autoplay).
    wait_for(driver, "window.corvenaState.playing && window.corvenaState.currentTime > 0.3", 30,
             "the whole movie to play")

    seek_with_the_seek_bar(driver, SEEK_TO)
    s = state(driver)
    check(s["src"].endswith("sample.mp4?start=%.3f" % SEEK_TO), "the seek loads a cut: %r" % s["src"])
    check_equal(s["offset"], EXPECTED_OFFSET, "the cut begins at the key frame before %.1f s" % SEEK_TO)
    check_equal(s["requested"], SEEK_TO, "requested start")

    wait_for(driver, "window.corvenaState.playing && window.corvenaState.cutDuration > 0 && "
             "window.corvenaState.currentTime > 0.1", 30, "the cut to play")
    s = state(driver)
    check_equal(s["error"], 0, "no media error")
    # A cut from 10 s holds the last 20 s of the movie; the source file would be 30 s.
    check(abs(s["cutDuration"] - (MOVIE_SECONDS - EXPECTED_OFFSET)) < 0.2,
          "the player got the cut from %.0f s, %r s long" % (EXPECTED_OFFSET, s["cutDuration"]))

    first = s["currentTime"]
    later = wait_for(driver, "window.corvenaState.currentTime >= %f && window.corvenaState" % (first + 2.0), 20,
                     "the cut to play on for 2 s")
    if later:
        check(later["playing"], "still playing after 2 s")
        check_equal(later["offset"], EXPECTED_OFFSET, "offset after 2 s of playback")
        check(abs(later["position"] - (later["offset"] + later["currentTime"])) < 1e-6,
              "position = offset + currentTime: %r" % later)
        check(later["position"] >= EXPECTED_OFFSET + 2.0, "the position moved on from 10 s: %r" % later["position"])
        root = driver.find_element("id", "corvena")
        check_equal(root.get_attribute("data-offset"), "10", "data-offset")
        check(float(root.get_attribute("data-position")) >= EXPECTED_OFFSET + 2.0, "data-position")
        check_equal(root.get_attribute("data-playing"), "true", "data-playing")
        seek_value = float(driver.execute_script("return document.getElementById('seek').value"))
        check(abs(seek_value - later["position"]) < 1.0, "the seek bar shows the position: %r" % seek_value)

    # The script entry the page offers: to a key frame exactly.
    driver.execute_script("window.corvenaSeek(20)")
    wait_for(driver, "window.corvenaState.src.endsWith('start=20.000') && window.corvenaState.playing && "
             "window.corvenaState.currentTime > 0.3", 30, "the cut from 20 s to play")
    s = state(driver)
    check_equal(s["offset"], 20.0, "a start on a key frame keeps it")
    check(abs(s["cutDuration"] - 10.0) < 0.2, "the cut from 20 s is 10 s long: %r" % s["cutDuration"])


FIRST_FRAME = """
    const done = arguments[arguments.length - 1];
    const v = document.createElement('video');
    v.muted = true; v.preload = 'auto';
    // The frame may reach the canvas some time after loadeddata on a busy
    // machine: draw until it is there (the test pattern is never black).
    v.addEventListener('loadeddata', () => {
        const c = document.createElement('canvas');
        c.width = 160; c.height = 90;
        const g = c.getContext('2d');
        const started = Date.now();
        (function draw() {
            g.drawImage(v, 0, 0, 160, 90);
            const pixels = g.getImageData(0, 0, 160, 90).data;
            let lit = false;
            for (let i = 0; i < pixels.length && !lit; i += 4) lit = pixels[i] + pixels[i + 1] + pixels[i + 2] > 0;
            if (lit || Date.now() - started > 10000) done(Array.from(pixels));
            else setTimeout(draw, 50);
        })();
    });
    v.addEventListener('error', () => done(null));
    v.src = arguments[0];
"""


def first_frame(driver, url):
    """The pixels Chromium shows for a video at its time 0."""
    driver.set_script_timeout(30)
    return driver.execute_async_script(FIRST_FRAME, url)


def check_mov_cut(driver):
    """The .mov cut shows its first kept frame (the key frame) first, as the
    cut of the movie it was copied from does; a video element of its own
    plays it to its end."""
    mov = first_frame(driver, MOV + "?" + MOV_QUERY)
    original = first_frame(driver, MOV_ORIGINAL + "?" + ORIGINAL_QUERY)
    check(mov is not None and original is not None, "both cuts show a first frame")
    if mov and original:
        difference = sum(abs(a - b) for a, b in zip(mov, original)) / float(len(mov))
        check(difference < 2.0, "the .mov cut begins with its key frame (mean difference %.1f)" % difference)
    driver.execute_script("""
        const v = document.createElement('video');
        v.id = 'mov'; v.muted = true; v.autoplay = true; v.preload = 'auto';
        window.movState = {duration: 0, ended: false, error: 0, time: 0};
        v.addEventListener('loadedmetadata', () => { window.movState.duration = v.duration; });
        v.addEventListener('timeupdate', () => { window.movState.time = v.currentTime; });
        v.addEventListener('ended', () => { window.movState.ended = true; });
        v.addEventListener('error', () => { window.movState.error = v.error ? v.error.code : -1; });
        v.src = arguments[0];
        document.body.appendChild(v);
        v.play().catch(() => {});
    """, MOV + "?" + MOV_QUERY)
    duration = wait_for(driver, "window.movState.duration || window.movState.error && -1", 20, "the .mov cut's header")
    check(duration and abs(duration - MOV_SECONDS) < 0.05, "the .mov cut lasts %.1f s: %r" % (MOV_SECONDS, duration))
    ended = wait_for(driver, "(window.movState.ended || window.movState.error) && window.movState", 20,
                     "the .mov cut to play to its end")
    if ended:
        check_equal(ended["error"], 0, "the .mov cut plays without an error")
        check(abs(ended["time"] - MOV_SECONDS) < 0.1, "it played to %.1f s: %r" % (MOV_SECONDS, ended["time"]))


def check_access_log(srv):
    with open(srv.access_log, errors="replace") as f:
        log = f.read()
    cut_lines = [line for line in log.splitlines() if "sample.mp4?start=11.000" in line]
    check(cut_lines, "the player asked for the cut:\n" + log[-2000:])
    # Chromium asks for video with Range headers; the answers are the cut's.
    check(any(" 206 " in line for line in cut_lines), "the cut was sent as a byte range:\n" + "\n".join(cut_lines))


profile = tempfile.mkdtemp(prefix="corvena-chromium-")
srv = Server()
example_config(srv)
try:
    with srv:
        driver = start_browser(profile)
        try:
            driver.set_page_load_timeout(30)
            driver.get("http://127.0.0.1:%d/" % srv.port)
            wait_for(driver, "window.corvenaState && window.corvenaState.ready", 20, "the page to read the header")
            support = driver.execute_script(
                "return document.createElement('video').canPlayType('video/mp4; codecs=\"avc1.4D401E, mp4a.40.2\"')")
            if support:
                check_playback(driver)
                check_access_log(srv)
                check_mov_cut(driver)
            else:
                check_cannot_decode(driver, support)
        finally:
            driver.quit()
    if not support and not failures:
        print("skipped: this Chromium cannot play H.264; the page's error handling was checked")
        sys.exit(77)
finally:
    shutil.rmtree(profile, ignore_errors=True)

finish()
