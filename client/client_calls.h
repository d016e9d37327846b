// Call layer of fpmouse_offline: four plain functions over one process-wide
// client. Use in this order: client_connect once; while it gave 0,
// client_send and client_receive as needed; then client_release. One thread
// only.
#pragma once

// 0 when connected, -1 when not (the client is released again). Throws when
// the client object itself cannot be created.
int client_connect();
// Sends text as one message; 0 when sent, -1 when not.
int client_send(const char* text);
// Waits for the next message; returns it NUL-terminated in a buffer that
// stays valid until the next call, cut to its first 511 bytes and at its
// first NUL byte; "" when the read failed.
const char* client_receive();
// Closes the connection and stops the client; always 0.
int client_release();
