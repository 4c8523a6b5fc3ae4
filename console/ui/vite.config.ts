import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
  base: '/',
  clearScreen: false,
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    target: 'safari15',
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'happy-dom',
    // The first navigation loads the page components, which takes a while on a loaded machine.
    testTimeout: 30000,
  },
});
