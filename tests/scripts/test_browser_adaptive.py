#!/usr/bin/env python3
"""hls.js (the example page examples/media/hls.html, with MPEG-TS and with
fMP4 segments) and dash.js play the example movie in headless Chromium
from playlists and segments the plug-in makes from the progressive file:
across at least three segments, then after a seek, with no player or media
error.

Needs chromium, chromedriver and Selenium (Debian: chromium, chromium-driver,
python3-selenium). CORVENA_CHROMIUM and CORVENA_CHROMEDRIVER name the
programs when they are not on PATH. The players are the npm packages'
minified builds kept in tests/players."""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from httpd_harness import SOURCE, Server, check, check_equal, failures, finish, require_binary  # noqa: E402

require_binary(plugin=True)
from browser_harness import start_browser, wait_for  # noqa: E402

PLAYERS = os.path.join(SOURCE, "tests", "players")
MEDIA = os.path.join(SOURCE, "examples", "media")
SEGMENT_SECONDS = 2  # the example movie has a key frame every 2 s
SEEK_TO = 21.0


def player_state(driver):
    return driver.execute_script(
        "const v = document.getElementById('video');"
        "return {errors: window.corvenaPlayer.errors, fragments: window.corvenaPlayer.fragments,"
        " currentTime: v.currentTime, paused: v.paused, seeking: v.seeking, readyState: v.readyState}")


def wait_for_player(driver, script, timeout, what):
    """wait_for that gives up at the first player error."""
    return wait_for(driver, script, timeout, what, give_up="window.corvenaPlayer && window.corvenaPlayer.errors.length",
                    describe=lambda: player_state(driver))


def play(driver, srv, page, manifest_query):
    driver.get("http://127.0.0.1:%d/%s" % (srv.port, page))
    # Past the third segment's start, playing by itself (muted autoplay).
    wait_for_player(driver, "document.getElementById('video').currentTime > %f && window.corvenaPlayer.fragments >= 3"
                    % (2 * SEGMENT_SECONDS + 0.5), 30, page + " to play three segments")
    driver.execute_script("document.getElementById('video').currentTime = arguments[0]", SEEK_TO)
    wait_for_player(driver, "(v => !v.seeking && !v.paused && v.currentTime > %f)(document.getElementById('video'))"
                    % (SEEK_TO + 1.0), 30, page + " to play on after the seek")
    state = player_state(driver)
    check_equal(state["errors"], [], page + ": player errors")
    with open(srv.access_log, errors="replace") as f:
        log = f.read()
    check(manifest_query in log, page + ": the player asked for " + manifest_query)
    return log


profile = tempfile.mkdtemp(prefix="corvena-chromium-")
srv = Server(modules=["corvena"],
             plugin_config='corvena.extensions = ( ".mp4" )\ncorvena.segment-seconds = %d\n'
                           '$HTTP["url"] =~ "^/fmp4/" { corvena.hls-container = "fmp4" }' % SEGMENT_SECONDS,
             config='mimetype.assign += ( ".js" => "text/javascript" )')
shutil.copyfile(os.path.join(MEDIA, "sample.mp4"), os.path.join(srv.root, "sample.mp4"))
shutil.copyfile(os.path.join(MEDIA, "hls.html"), os.path.join(srv.root, "hls.html"))
for name in ["hls.min.js", "dash.all.min.js", "dash.html"]:
    shutil.copyfile(os.path.join(PLAYERS, name), os.path.join(srv.root, name))
# The same page and movie where HLS segments are fMP4 (both tracks in one
# segment).
os.mkdir(os.path.join(srv.root, "fmp4"))
for path in [os.path.join(MEDIA, "sample.mp4"), os.path.join(MEDIA, "hls.html"), os.path.join(PLAYERS, "hls.min.js")]:
    shutil.copyfile(path, os.path.join(srv.root, "fmp4", os.path.basename(path)))
try:
    with srv:
        driver = start_browser(profile)
        try:
            driver.set_page_load_timeout(30)
            driver.get("http://127.0.0.1:%d/hls.html" % srv.port)
            supported = driver.execute_script(
                "return window.MediaSource && MediaSource.isTypeSupported('video/mp4; codecs=\"avc1.64001e\"')")
            if supported:
                log = play(driver, srv, "hls.html", "sample.mp4?format=m3u8")
                check("format=ts&start=20.000&end=22.000" in log, "hls.js asked for the segment of the seek")
                log = play(driver, srv, "fmp4/hls.html", "sample.mp4?format=m3u8")
                check("/fmp4/sample.mp4?format=m4s&start=20.000&end=22.000" in log,
                      "hls.js asked for the fMP4 segment of the seek")
                log = play(driver, srv, "dash.html", "sample.mp4?format=mpd")
                check("format=m4s&track=1&segment=11 " in log, "dash.js asked for the video segment of the seek")
        finally:
            driver.quit()
    if not supported and not failures:
        print("skipped: this Chromium has no H.264 for Media Source Extensions")
        sys.exit(77)
finally:
    shutil.rmtree(profile, ignore_errors=True)

finish()
