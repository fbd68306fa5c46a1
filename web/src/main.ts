// The bridge comes first: it defines window.__tessaly before any other page code runs.
import { bridge } from './bridge';
import { createApp } from 'vue';
import './assets/theme.css';
import App from './shell/App.vue';
import { createPageRouter, unhandledErrorHandler } from './shell/router';

const app = createApp(App);
app.config.errorHandler = unhandledErrorHandler(bridge);
app.use(createPageRouter(bridge));
app.mount('#app');

