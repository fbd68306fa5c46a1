import { reactive } from 'vue';
import { createRouter, createWebHistory, type Router } from 'vue-router';
import ErrorPage from './ErrorPage.vue';

/** The error the router caught last; the app shows it on the error page. */
export const routerError = reactive({ status: 0, message: '' });

export function createPageRouter(): Router {
  const router = createRouter({
    history: createWebHistory(''),
    routes: [
      { path: '/', component: () => import('./MainWindow.vue') },
      { path: '/display_selector', component: () => import('./DisplaySelectorWindow.vue') },
      { path: '/elevation_prompt', component: () => import('./ElevationPromptWindow.vue') },
      {
        path: '/:path(.*)*',
        component: ErrorPage,
        props: (route) => ({ status: 404, message: `Not Found: ${route.path}` }),
      },
    ],
  });
  router.onError((error: unknown) => {
    console.error(error);
    routerError.status = 500;
    routerError.message = error instanceof Error ? error.message : String(error);
  });
  return router;
}
