// The peer of bench/tus_upload.py: @tus/server with its file store, on 127.0.0.1:<port>, keeping uploads in <dir>.
import http from 'node:http';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const [port, directory] = process.argv.slice(2);
const tus = new Server({ path: '/files', datastore: new FileStore({ directory }), maxSize: 32 * 2 ** 30 });
http.createServer((req, res) => tus.handle(req, res)).listen(Number(port), '127.0.0.1', () => console.log('ready'));
